export interface SlotOutput { aspectRatio: string; widths: number[]; media?: string }
export interface ImageSlotContract { outputs: SlotOutput[]; formats: string[]; sizes: string }
export interface RenderModes { static?: boolean; ssr?: boolean; clientIsland?: boolean }
export interface ComponentDefinition {
  name?: string;
  props?: Record<string, unknown>;
  renderModes?: RenderModes;
  defaultIslandMode?: "ssr" | "client";
  varyDimensions?: string[];
  imageSlots?: Record<string, ImageSlotContract>;
}
export interface LayoutDefinition {
  name?: string;
  slots?: { name: string; required?: boolean }[] | Record<string, { required?: boolean }>;
}
export declare function defineComponents<T extends ComponentDefinition[] | Record<string, ComponentDefinition>>(d: T): T;
export declare function defineLayouts<T extends LayoutDefinition[] | Record<string, LayoutDefinition>>(d: T): T;

export interface RouteEntry { slug: string; path: string; payloadRef: string; digest: string; fragmentRefs?: string[] }
export interface FragmentEntry { id: string; payloadRef: string; digest: string; fragmentRefs?: string[] }
export interface CompiledManifest {
  manifestVersion: string; buildDigest: string; siteConfigRef: string;
  routes: Record<string, RouteEntry>; fragments: Record<string, FragmentEntry>;
}
export interface ImageSource { src: string; width: number; height: number; type: string }
export interface PictureSource { media?: string; type: string; srcset: string; sizes?: string }
export interface CorvaneImage {
  $type: "corvane.image"; assetId: string; versionId: string; alt: string;
  fallback: ImageSource; sources: PictureSource[];
}
export declare function contentRoot(env?: Record<string, string | undefined>): string;
export declare function loadManifest(root?: string): CompiledManifest;
export declare function loadSiteConfig(root?: string): Record<string, unknown>;
export declare function listRoutes(root?: string): RouteEntry[];
export declare function loadRoute(slug: string, root?: string): any;
export declare function loadFragment(id: string, root?: string): any;
export declare function isImage(value: unknown): value is CorvaneImage;
export declare function pictureProps(image: CorvaneImage): {
  sources: PictureSource[];
  img: { src: string; width: number; height: number; alt: string };
};
