// A static Astro site whose pages come from the content that ozt hands over in
// OZT_CONTENT_ROOT: compiled content under `ozt build`, the content tree under `ozt dev`.
import { defineConfig } from "astro/config";
import oztContent from "./src/integrations/ozt-content.mjs";

export default defineConfig({
  output: "static",
  integrations: [oztContent()],
  devToolbar: { enabled: false },
  build: { format: "directory" },
});
