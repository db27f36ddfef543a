// The demo's component registry: each component's props schema (the compiled payload's
// form, so images are `corvane.image` records and references are already resolved) and the
// image slots whose pictures `ozt build` derives.
import { defineComponents } from "@corvane/ozt";

export const components = defineComponents([
  {
    name: "Hero",
    props: {
      type: "object",
      required: ["title", "image"],
      properties: {
        title: { type: "string", minLength: 1 },
        subtitle: { type: "string" },
        image: { $ref: "#/$defs/image" },
        cta: { $ref: "#/$defs/link" },
      },
      $defs: {
        image: { type: "object", required: ["$type", "fallback", "sources"], properties: { $type: { const: "corvane.image" } } },
        link: { type: "object", required: ["label", "href"], properties: { label: { type: "string" }, href: { type: "string", pattern: "^/" } } },
      },
    },
    renderModes: { static: true },
    imageSlots: {
      image: {
        // Narrow screens get a square crop; the first matching <source> wins, so it comes first.
        outputs: [
          { aspectRatio: "1:1", widths: [480], media: "(max-width: 600px)" },
          { aspectRatio: "16:9", widths: [640, 1280] },
        ],
        formats: ["webp"],
        sizes: "100vw",
      },
    },
  },
  {
    name: "Feature",
    props: {
      type: "object",
      required: ["heading", "photo"],
      properties: {
        heading: { type: "string", minLength: 1 },
        body: { type: "string" },
        photo: { $ref: "#/$defs/image" },
        link: { $ref: "#/$defs/link" },
      },
      $defs: {
        image: { type: "object", required: ["$type", "fallback", "sources"], properties: { $type: { const: "corvane.image" } } },
        link: { type: "object", required: ["label", "href"], properties: { label: { type: "string" }, href: { type: "string", pattern: "^/" } } },
      },
    },
    renderModes: { static: true },
    imageSlots: {
      photo: {
        outputs: [{ aspectRatio: "3:2", widths: [360, 720] }],
        formats: ["webp"],
        sizes: "(min-width: 900px) 360px, 100vw",
      },
    },
  },
  {
    name: "RichText",
    props: {
      type: "object",
      required: ["paragraphs"],
      properties: {
        heading: { type: "string" },
        paragraphs: { type: "array", minItems: 1, items: { type: "string" } },
      },
    },
    renderModes: { static: true },
  },
  {
    name: "LinkList",
    props: {
      type: "object",
      required: ["links"],
      properties: {
        heading: { type: "string" },
        links: {
          type: "array",
          items: { type: "object", required: ["label", "href"], properties: { label: { type: "string" }, href: { type: "string", pattern: "^/" } } },
        },
      },
    },
    renderModes: { static: true },
  },
  {
    // The author is a data reference; its avatar takes the site's default image slot.
    name: "AuthorCard",
    props: {
      type: "object",
      required: ["author"],
      properties: {
        author: {
          type: "object",
          required: ["name"],
          properties: {
            name: { type: "string", minLength: 1 },
            role: { type: "string" },
            bio: { type: "string" },
            avatar: { type: "object", properties: { $type: { const: "corvane.image" } } },
          },
        },
      },
    },
    renderModes: { static: true },
  },
  {
    name: "Promo",
    props: {
      type: "object",
      required: ["text"],
      properties: {
        text: { type: "string", minLength: 1 },
        logo: { type: "object", properties: { $type: { const: "corvane.image" } } },
        link: { type: "object", required: ["label", "href"], properties: { label: { type: "string" }, href: { type: "string", pattern: "^/" } } },
      },
    },
    renderModes: { static: true },
    imageSlots: {
      logo: { outputs: [{ aspectRatio: "original", widths: [160] }], formats: ["webp"], sizes: "80px" },
    },
  },
  {
    name: "Footer",
    props: {
      type: "object",
      required: ["note"],
      properties: {
        note: { type: "string" },
        links: {
          type: "array",
          items: { type: "object", required: ["label", "href"], properties: { label: { type: "string" }, href: { type: "string", pattern: "^/" } } },
        },
      },
    },
    renderModes: { static: true },
  },
]);
