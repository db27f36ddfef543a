// Serves a built static site on 127.0.0.1 and opens pages of it in headless Chromium.
// Prints one JSON object: for each page and viewport its title, headings, text, the images
// (what loaded, at which natural size, from which URL, in which box) with the colours that a
// full-page screenshot shows at a quarter and three quarters of each image's height, the
// screenshot's size, and every failed request or script error.
//
//   node check-page.mjs DIST OUT_DIR PATH[@WIDTHxHEIGHT]...
// Screenshots are written to OUT_DIR for a person to look at.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { launch, loadedImages, sampleColours, watchProblems } from "./chromium.mjs";

const [dist, outDir, ...targets] = process.argv.slice(2);
if (!dist || !outDir || targets.length === 0) {
  console.error("usage: node check-page.mjs DIST OUT_DIR PATH[@WIDTHxHEIGHT]...");
  process.exit(2);
}
const root = path.resolve(dist);
const types = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript", ".webp": "image/webp", ".png": "image/png", ".svg": "image/svg+xml", ".jpg": "image/jpeg", ".json": "application/json" };

// A plain static file server: a directory answers with its index.html; nothing outside dist.
const server = http.createServer((req, res) => {
  let file = path.resolve(root, "." + decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (file !== root && !file.startsWith(root + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  if (fs.statSync(file, { throwIfNoEntry: false })?.isDirectory()) file = path.join(file, "index.html");
  if (!fs.statSync(file, { throwIfNoEntry: false })?.isFile()) {
    res.writeHead(404).end("not found");
    return;
  }
  res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
});
await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
const base = `http://127.0.0.1:${server.address().port}`;

fs.mkdirSync(outDir, { recursive: true });
const browser = await launch();
const pages = [];
try {
  for (const target of targets) {
    const [pagePath, size = "1280x900"] = target.split("@");
    const [width, height] = size.split("x").map(Number);
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.setViewportSize({ width, height });
    await page.goto(base + pagePath, { waitUntil: "load" });
    const images = await loadedImages(page);
    const png = await page.screenshot({ fullPage: true });
    fs.writeFileSync(path.join(outDir, `${pagePath.replace(/\W+/g, "_") || "_"}-${size}.png`), png);
    const points = images.flatMap(({ box }) => [
      { x: box.x + box.width / 2, y: box.y + box.height / 4 },
      { x: box.x + box.width / 2, y: box.y + (3 * box.height) / 4 },
    ]);
    const shot = await sampleColours(browser.context, png, points);
    images.forEach((image, i) => {
      image.colourTop = shot.colours[2 * i];
      image.colourBottom = shot.colours[2 * i + 1];
    });
    pages.push({
      path: pagePath,
      viewport: { width, height },
      title: await page.title(),
      h1: (await page.locator("h1").allTextContents()).map((t) => t.trim()),
      text: await page.locator("body").innerText(),
      images,
      screenshot: { width: shot.width, height: shot.height },
      problems,
    });
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
console.log(JSON.stringify({ pages }, null, 2));
