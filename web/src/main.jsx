import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./components/AppRoot.jsx";
import "./styles.css";

const root = createRoot(document.getElementById("root"));
// Drawn before the script ends rather than in a later task: the first frame has the text.
flushSync(() => {
  root.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
});
