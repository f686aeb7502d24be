export { default as ChatPage } from './ChatPage.vue'
