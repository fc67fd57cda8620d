// Values the build writes into the page (vite.config.ts).
declare const __DRAVIK_DOWNLOAD_PAGE__: string;
