import { createApp } from 'vue'
// Installs the native dispatch entry before anything else runs, so events and
// stream messages pushed by the shell are never missed.
import './bridge'
import App from './App.vue'

createApp(App).mount('#app')
