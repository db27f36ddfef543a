// The demo's layouts and their slots; a page must fill every required slot.
import { defineLayouts } from "@corvane/ozt";

export const layouts = defineLayouts([
  {
    name: "default",
    slots: [
      { name: "hero", required: false },
      { name: "main", required: true },
      { name: "footer", required: false },
    ],
  },
  {
    name: "article",
    slots: [
      { name: "main", required: true },
      { name: "aside", required: false },
      { name: "footer", required: false },
    ],
  },
]);
