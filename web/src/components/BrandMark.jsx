import markUrl from "../assets/quelta-mark.png";

export { markUrl };

const MARK_STYLE = { display: "block", height: 26, width: "auto" };

export function BrandMark() {
  return <img src={markUrl} alt="QueltaVPN" style={MARK_STYLE} />;
}
