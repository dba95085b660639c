// A reporter for node's test runner that writes each skipped test as one line, its name, a tab
// and the reason it gave, for tools/test's list of skipped tests. Run beside the usual reporter:
//   node --test --test-reporter=spec --test-reporter-destination=stdout \
//     --test-reporter=./tests/testing/skip_reporter.mjs --test-reporter-destination=FILE ...
export default async function* skipReporter(source) {
  for await (const event of source) {
    if (event.type !== "test:pass" && event.type !== "test:fail") continue;
    const skip = event.data.skip;
    if (skip === undefined || skip === false) continue;
    const reason = typeof skip === "string" && skip !== "" ? skip : "no reason given";
    yield `${event.data.name.replace(/[\t\n]/g, " ")}\t${reason.replace(/[\t\n]/g, " ")}\n`;
  }
}
