// Writes the demo's local DAM: a few generated PNG images (and one SVG) under
// .content/dam/blobs, and for each asset its asset, editorial and governance records and one
// record per version, with the SHA-256, size and dimensions of the stored file.
//
// The images are flat colour fields (an upper and a lower colour plus a simple shape) so
// that a screenshot of the built page can be checked for which image and which version it
// shows without comparing pixels exactly. The output is deterministic: running the script
// again rewrites the same bytes. Usage: node scripts/generate-dam.mjs [content root]
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(process.argv[2] ?? path.join(here, "..", ".content"));
const stamp = "2026-11-02T09:00:00Z";
const editor = "studio@demo.corvane.test";

// Each asset: where its records live, its editorial texts, its versions (the image each
// one stores and its governance), and the asset's own governance.
export const assets = [
  {
    id: "dunes",
    folder: "photos/landscapes/dunes",
    title: "Dunes at dawn",
    alt: "Orange sand dunes under a clear blue sky",
    versions: [
      { id: "r1", status: "approved", image: { width: 1600, height: 900, top: [61, 123, 217], bottom: [227, 168, 87], shape: "sun" } },
    ],
  },
  {
    id: "lagoon",
    folder: "photos/landscapes/lagoon",
    title: "Lagoon",
    alt: "A teal lagoon above deep blue water",
    versions: [
      { id: "r1", status: "approved", image: { width: 1200, height: 1200, top: [40, 170, 170], bottom: [20, 60, 120], shape: "island" } },
    ],
  },
  {
    // The newest version is still in review: builds publish r1 until r2 is approved.
    id: "team",
    folder: "photos/people/team",
    title: "The studio team",
    alt: "The studio team in the garden",
    versions: [
      { id: "r1", status: "approved", restriction: "block_new_usage", image: { width: 1200, height: 800, top: [80, 160, 80], bottom: [230, 230, 210], shape: "people" } },
      { id: "r2", status: "pending", image: { width: 1200, height: 800, top: [150, 60, 170], bottom: [230, 230, 210], shape: "people" } },
    ],
  },
  {
    id: "ada",
    folder: "photos/people/ada",
    title: "Ada, editor",
    alt: "Portrait of Ada",
    versions: [
      { id: "r1", status: "approved", image: { width: 320, height: 320, top: [220, 110, 130], bottom: [60, 40, 60], shape: "head" } },
    ],
  },
  {
    id: "brand-mark",
    folder: "brand",
    title: "Corvane demo mark",
    alt: "The demo studio's mark",
    versions: [{ id: "r1", status: "approved", svg: { width: 160, height: 160 } }],
  },
];

// --- PNG encoding (8-bit RGB, no interlace) --------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function encodePNG(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0; // filter: none
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw.set([r, g, b], row + 1 + x * 3);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // depth 8, colour type RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Upper and lower colour fields with a shape that stays clear of the centre column at a
// quarter and three quarters of the height, where the page test samples the colours.
function painter({ width, height, top, bottom, shape }) {
  const inCircle = (x, y, cx, cy, r) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  return (x, y) => {
    const u = x / width;
    const v = y / height;
    switch (shape) {
      case "sun":
        if (inCircle(u * width, v * height, 0.8 * width, 0.2 * height, 0.1 * height)) return [250, 214, 90];
        break;
      case "island":
        if (v > 0.42 && v < 0.58 && Math.abs(u - 0.25) < 0.12) return [226, 200, 140];
        break;
      case "people":
        for (const cx of [0.12, 0.88]) {
          if (inCircle(u * width, v * height, cx * width, 0.45 * height, 0.08 * height)) return [250, 220, 190];
        }
        break;
      case "head":
        if (v > 0.42 && v < 0.58 && (u < 0.1 || u > 0.9)) return [250, 220, 190];
        break;
    }
    return v < 0.5 ? top : bottom;
  };
}

function markSVG({ width, height }) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 160 160">
  <rect width="160" height="160" rx="24" fill="#1f2a44"/>
  <path d="M40 112 L80 40 L120 112 Z" fill="#f2b441"/>
  <circle cx="80" cy="92" r="14" fill="#1f2a44"/>
</svg>
`;
}

// --- records ------------------------------------------------------------------------------

function writeJSON(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2) + "\n");
}

function writeAsset(asset) {
  const dir = path.join(root, "dam", "folders", asset.folder);
  fs.rmSync(path.join(dir, "versions"), { recursive: true, force: true });
  writeJSON(path.join(dir, "asset.json"), {
    $type: "corvane.dam.asset", schemaVersion: 1, assetId: asset.id,
    createdAt: stamp, createdBy: editor, updatedAt: stamp, updatedBy: editor,
  });
  writeJSON(path.join(dir, "editorial.json"), {
    $type: "corvane.dam.editorial", schemaVersion: 1, title: asset.title, description: "",
    altText: asset.alt, tags: ["demo"], properties: {}, customFields: {}, notes: "",
  });
  const governance = {
    $type: "corvane.dam.governance", schemaVersion: 1,
    asset: { status: "active", legalHold: false, retention: {}, publicationRestriction: "none" },
    versions: {},
  };
  let previous = "";
  for (const version of asset.versions) {
    const ext = version.svg ? "svg" : "png";
    const mime = version.svg ? "image/svg+xml" : "image/png";
    const bytes = version.svg
      ? Buffer.from(markSVG(version.svg))
      : encodePNG(version.image.width, version.image.height, painter(version.image));
    const key = `dam/blobs/${asset.id}/${version.id}.${ext}`;
    fs.mkdirSync(path.dirname(path.join(root, key)), { recursive: true });
    fs.writeFileSync(path.join(root, key), bytes);
    const { width, height } = version.svg ?? version.image;
    writeJSON(path.join(dir, "versions", `${version.id}.json`), {
      $type: "corvane.dam.assetVersion", schemaVersion: 1, versionId: version.id,
      ...(previous ? { previousVersion: previous } : {}),
      blob: {
        sha256: "sha256:" + crypto.createHash("sha256").update(bytes).digest("hex"),
        key, byteSize: bytes.length, mime, originalFilename: `${asset.id}.${ext}`, checksumSource: "generated",
      },
      technical: { dimensions: { width, height }, exif: {}, iptc: {}, xmp: {} },
      createdAt: stamp, createdBy: editor,
    });
    governance.versions[version.id] = {
      status: version.status,
      ...(version.status === "approved" ? { approvedAt: stamp, approvedBy: editor } : {}),
      license: { kind: "owned" },
      publicationRestriction: version.restriction ?? "none",
    };
    previous = version.id;
  }
  writeJSON(path.join(dir, "governance.json"), governance);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  for (const asset of assets) writeAsset(asset);
  console.log(`wrote ${assets.length} DAM assets under ${path.join(root, "dam")}`);
}
