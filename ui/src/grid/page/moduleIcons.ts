// Icons of the cell modules in the module picker.

import type { Component } from 'vue'
import { FileText, Files, FileUp, Film, Image, Images, Palette, Sparkles, Text, TextQuote, Type, Video, WandSparkles } from '@lucide/vue'
import type { ModuleKey } from '../types'

export const MODULE_ICONS: Record<ModuleKey, Component> = {
  'text-input-single': Type,
  'text-input-multi': TextQuote,
  'image-upload-single': Image,
  'image-upload-multi': Images,
  'file-upload-single': FileUp,
  'file-upload-multi': Files,
  'video-upload-single': Video,
  'video-upload-multi': Film,
  'style-select': Palette,
  'ai-image-generation': WandSparkles,
  'output-image': Sparkles,
  'ai-text-generation': FileText,
  'output-text': Text,
}
