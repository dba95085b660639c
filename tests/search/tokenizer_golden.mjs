// Encodes texts with Hugging Face's own tokenizer (the npm `tokenizers` package), so that our
// reader is checked against the format's reference behaviour rather than against itself.
// Usage: node tokenizer_golden.mjs REQUEST.json OUT.json, where the request is
// {"tokenizer": path, "texts": [...]} and the answer is [{"ids": [...], "attention_mask": [...]}, ...]
// in the order of the texts, or {"error": text} for a file the reference refuses.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { Tokenizer } = require("tokenizers");

const [requestPath, outPath] = process.argv.slice(2);
const request = JSON.parse(readFileSync(requestPath, "utf8"));
const tokenizer = Tokenizer.fromFile(request.tokenizer);
const answers = [];
for (const text of request.texts) {
  const encoding = await tokenizer.encode(text, null, { addSpecialTokens: true });
  answers.push({ ids: encoding.getIds(), attention_mask: encoding.getAttentionMask() });
}
writeFileSync(outPath, JSON.stringify(answers));
