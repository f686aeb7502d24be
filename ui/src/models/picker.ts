// The groups shown by the image-model picker.

import type { ModelEntry, VendorInfo } from '../catalog/types'

export interface PickerModel {
  entry: ModelEntry
  /** Why the model cannot be picked; empty when it can. */
  reason: string
}

export interface PickerGroup {
  vendor: VendorInfo
  models: PickerModel[]
}
