import { ref } from 'vue'

/** Whether the nearby page's dock is open; kept while other pages are shown. */
export const dockOpen = ref(false)
