import { render } from "preact";
import "./styles.css";
import { App } from "./App";
import { installErrorHandlers, startUp } from "./actions";
import { installSelfTests } from "./selftest";

installErrorHandlers();
void startUp();
installSelfTests();
render(<App />, document.getElementById("app")!);
