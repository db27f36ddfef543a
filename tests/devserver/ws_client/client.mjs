// A browser's side of the refresh socket, through the ws package:
//   node client.mjs URL COUNT TIMEOUT_MS [READY_FILE]
// Prints "open", then "message <text>" per message; stops after COUNT messages, or prints
// "timeout" once TIMEOUT_MS passed. READY_FILE is created once the socket is open. The
// handshake carries the Origin header of WS_ORIGIN when that is set, as a browser page's does.
import { writeFileSync } from "node:fs";
import WebSocket from "ws";

const [url, countText, timeoutText, readyFile] = process.argv.slice(2);
const count = Number(countText);
let received = 0;

const socket = new WebSocket(url, process.env.WS_ORIGIN ? { origin: process.env.WS_ORIGIN } : {});
const timer = setTimeout(() => {
  console.log("timeout");
  process.exit(0);
}, Number(timeoutText));

socket.on("open", () => {
  console.log("open");
  if (readyFile) writeFileSync(readyFile, "open\n");
});
socket.on("message", (data, isBinary) => {
  console.log(`message ${isBinary ? "binary" : "text"} ${data.toString()}`);
  received += 1;
  if (received === count) {
    clearTimeout(timer);
    process.exit(0);
  }
});
socket.on("unexpected-response", (_req, res) => {
  console.log(`unexpected-response ${res.statusCode}`);
  process.exit(3);
});
socket.on("error", (err) => {
  console.log(`error ${err.message}`);
  process.exit(3);
});
socket.on("close", (code) => {
  console.log(`close ${code}`);
  process.exit(4);
});
