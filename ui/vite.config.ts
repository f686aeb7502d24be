import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served from the program's own scheme (and embedded in the
// executable), so every asset reference must be relative to index.html.
export default defineConfig({
  base: './',
  plugins: [vue()],
  clearScreen: false,
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
})
