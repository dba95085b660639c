// The marks: Tarnwick's picture mark, its name mark, and the name mark of Plumeris, the gallery
// service it publishes to. Name marks are text in the page's own typeface, so they stay sharp at
// every size and read correctly to a screen reader.
import markUrl from "./assets/mark.png";

export function Mark({ size }: { size: number }) {
  return <img className="vorn-mark" src={markUrl} width={size} height={size} alt="" draggable={false} />;
}

/** "Tarnwick by Plumeris": the product name, then the brand it belongs to, quieter. */
export function ProductNameMark() {
  return (
    <span className="vorn-namemark" title="Tarnwick by Plumeris">
      <span className="vorn-namemark-product">Tarnwick</span>{" "}
      <span className="vorn-namemark-brand">by Plumeris</span>
    </span>
  );
}

/** "Plumeris", set the same way as the product's name mark. */
export function ServiceNameMark() {
  return (
    <span className="vorn-namemark vorn-namemark--service">
      <span className="vorn-namemark-product">Plumeris</span>
    </span>
  );
}
