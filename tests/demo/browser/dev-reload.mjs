// Opens a page of a running dev server in headless Chromium, waits until its live refresh
// client is connected, then changes a content file and waits for the page to reload with
// the change. Prints one JSON object: the page before and after (title, headings, text,
// images), how the reload came about and how long it took, and every problem seen. Then,
// with NARROW (WIDTHxHEIGHT), the page once more in a window of that size; and with BROKEN,
// a content file, what the dev server answers once that file holds broken JSON (the file is
// restored afterwards).
//
//   node dev-reload.mjs URL FILE FROM TO [NARROW [BROKEN]]
// FILE must contain FROM; it is rewritten with the first FROM replaced by TO.
import fs from "node:fs";

import { launch, loadedImages, watchProblems } from "./chromium.mjs";

const [url, file, from, to, narrow, broken] = process.argv.slice(2);
if (!url || !file || from === undefined || to === undefined) {
  console.error("usage: node dev-reload.mjs URL FILE FROM TO");
  process.exit(2);
}

// The dev server takes a moment to come up after npm starts.
async function waitForServer(deadline) {
  for (;;) {
    try {
      const response = await fetch(url);
      if (response.ok) return;
    } catch {}
    if (Date.now() > deadline) throw new Error(`${url} did not answer`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const result = { problems: [] };
await waitForServer(Date.now() + 120_000);
const browser = await launch();
try {
  const page = await browser.context.newPage();
  result.problems = watchProblems(page);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("html[data-ozt-refresh=connected]", { timeout: 30_000 });
  const state = async () => ({
    title: await page.title(),
    h1: (await page.locator("h1").allTextContents()).map((t) => t.trim()),
    text: await page.locator("body").innerText(),
    reloadMark: await page.evaluate(() => sessionStorage.getItem("ozt:content-updated")),
    images: await loadedImages(page),
  });
  result.before = await state();

  // Marks this document: a reload replaces it, so the mark is gone afterwards.
  await page.evaluate(() => { window.oztTestMark = true; });
  const text = fs.readFileSync(file, "utf8");
  if (!text.includes(from)) throw new Error(`${file} does not contain ${JSON.stringify(from)}`);
  let loads = 0;
  page.on("load", () => loads++);
  const started = Date.now();
  const reloaded = page.waitForEvent("load", { timeout: 30_000 });
  // Saved the way editors save: a new file renamed over the old one.
  fs.writeFileSync(file + ".saving", text.replace(from, to));
  fs.renameSync(file + ".saving", file);
  await reloaded;
  result.reloadMs = Date.now() - started;
  // One change may come in over two watcher ticks; the page is read once it stays put for
  // two ticks.
  for (let seen = -1, tries = 0; seen !== loads && tries < 10; tries++) {
    seen = loads;
    await new Promise((r) => setTimeout(r, 1600));
  }
  result.loads = loads;
  await page.waitForSelector("html[data-ozt-refresh=connected]", { timeout: 30_000 });
  result.markKept = await page.evaluate(() => window.oztTestMark === true);
  result.after = await state();
  // What follows breaks the page on purpose; the open page reloads into the error.
  result.problems = [...result.problems];

  if (narrow) {
    const [width, height] = narrow.split("x").map(Number);
    const small = await browser.context.newPage();
    await small.setViewportSize({ width, height });
    await small.goto(url, { waitUntil: "load" });
    result.narrow = { images: await loadedImages(small) };
    await small.close();
  }
  if (broken) {
    // Vite sends a server error to the pages connected when it happens, and keeps it for the
    // next page only when none is: the first page, still connected, would take it.
    await page.close();
    const good = fs.readFileSync(broken, "utf8");
    fs.writeFileSync(broken, "{\"title\": ");
    try {
      // The dev server answers 500; the browser shows the error in Vite's overlay.
      const response = await fetch(url);
      const errorPage = await browser.context.newPage();
      await errorPage.goto(url, { waitUntil: "load" });
      const overlay = errorPage.locator("vite-error-overlay #message-content");
      await overlay.first().waitFor({ timeout: 30_000 });
      const message = (await overlay.first().innerText()).trim();
      result.broken = { status: response.status, message, namesFile: message.includes(broken) };
      await errorPage.close();
    } finally {
      fs.writeFileSync(broken, good);
    }
  }
} catch (error) {
  result.error = String(error?.stack ?? error);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result, null, 2));
