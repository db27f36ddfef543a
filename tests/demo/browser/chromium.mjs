// The system's Chromium (never a downloaded one), headless, with a fresh profile that is
// removed when the browser closes, and helpers shared by the page checks.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

export const chromiumPath = process.env.OZT_CHROMIUM || "/usr/bin/chromium";

export async function launch() {
  if (!fs.existsSync(chromiumPath)) throw new Error(`${chromiumPath} not found: install the chromium package (scripts/install-deps.sh)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ozt-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    deviceScaleFactor: 1,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects what goes wrong on a page: failed requests, HTTP errors, script errors.
export function watchProblems(page) {
  const problems = [];
  // A request the page itself gives up (an image whose chosen source changed while it
  // loaded) is not a fault; whether every image ended up loaded is checked on its own.
  page.on("requestfailed", (request) => {
    const reason = request.failure()?.errorText ?? "";
    if (reason !== "net::ERR_ABORTED") problems.push(`request failed: ${request.url()} (${reason})`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  return problems;
}

// Scrolls every image into view (lazy ones load only then) and waits until each has
// loaded or failed; returns what the page shows of each.
export async function loadedImages(page) {
  for (const image of await page.locator("img").all()) {
    await image.scrollIntoViewIfNeeded();
    await image.evaluate((el) =>
      el.complete ? null : new Promise((done) => {
        el.addEventListener("load", done, { once: true });
        el.addEventListener("error", done, { once: true });
      }));
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  // naturalWidth is scaled by the srcset candidate's density; the file's own size is what
  // the derivative has, so it is read from a plain image of the chosen URL.
  return page.$$eval("img", (elements) =>
    Promise.all(elements.map(async (el) => {
      const box = el.getBoundingClientRect();
      const file = new Image();
      file.src = el.currentSrc;
      await file.decode().catch(() => {});
      return {
        asset: el.dataset.asset ?? "",
        version: el.dataset.version ?? "",
        alt: el.alt,
        src: el.getAttribute("src"),
        currentSrc: el.currentSrc,
        complete: el.complete,
        naturalWidth: el.naturalWidth,
        naturalHeight: el.naturalHeight,
        file: { width: file.naturalWidth, height: file.naturalHeight },
        box: { x: box.x + window.scrollX, y: box.y + window.scrollY, width: box.width, height: box.height },
        sources: [...(el.parentElement?.querySelectorAll("source") ?? [])].map((s) => ({
          media: s.media, type: s.type, srcset: s.srcset, sizes: s.sizes,
        })),
      };
    })));
}

// The average colour of a small patch around each point of a PNG screenshot, decoded by
// the browser itself.
export async function sampleColours(context, png, points) {
  const page = await context.newPage();
  try {
    return await page.evaluate(async ({ data, points }) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(bitmap, 0, 0);
      const colours = points.map(({ x, y }) => {
        const left = Math.max(0, Math.round(x) - 2);
        const top = Math.max(0, Math.round(y) - 2);
        const patch = ctx.getImageData(left, top, 5, 5).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < patch.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += patch[i + c];
        return sum.map((v) => Math.round(v / (patch.length / 4)));
      });
      return { width: bitmap.width, height: bitmap.height, colours };
    }, { data: png.toString("base64"), points });
  } finally {
    await page.close();
  }
}
