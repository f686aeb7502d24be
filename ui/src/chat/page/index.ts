export { default as ChatPage } from './ChatPage.vue'
export { StreamView } from './stream'
