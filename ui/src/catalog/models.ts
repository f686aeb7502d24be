// Looking models up in a catalog and naming them.

import { filterLogo, knownLogoId } from './normalize'
import type { LogoRef, ModelCatalog, ModelEntry, ModelMode, VendorInfo } from './types'

export function modelsOf(catalog: ModelCatalog, vendor: string, mode: ModelMode): ModelEntry[] {
  return catalog.models.filter((m) => m.vendor === vendor && m.mode === mode)
}

/** How documents refer to a model: by vendor, mode and id. */
export function findModel(catalog: ModelCatalog, vendor: string, mode: ModelMode, id: string): ModelEntry | undefined {
  return catalog.models.find((m) => m.vendor === vendor && m.mode === mode && m.id === id)
}

export function chatModels(catalog: ModelCatalog): ModelEntry[] {
  return catalog.models.filter((m) => m.mode === 'text' && m.chat === true)
}

/** The direct DeepSeek channel serves only DeepSeek's own models; the relay serves all. */
export function modelAllowedOnChannel(entry: Pick<ModelEntry, 'vendor'>, channel?: string | null): boolean {
  return channel === 'deepseek' ? entry.vendor === 'deepseek' : true
}

type Named = Partial<Pick<ModelEntry, 'alias' | 'label' | 'id'>> | null | undefined

export function modelName(entry: Named, fallback = '未选'): string {
  return entry?.alias || entry?.label || entry?.id || fallback
}

export function modelTitle(entry: Named, fallback = '未选'): string {
  if (entry?.alias && entry.id && entry.alias !== entry.id) return `${entry.alias} · ${entry.id}`
  return modelName(entry, fallback)
}

/** The logo to show for a model or vendor. */
export function resolveLogo(input: { icon?: string; vendorIcon?: string; vendor?: string }): LogoRef {
  for (const candidate of [input.icon, input.vendorIcon]) {
    const kept = filterLogo(candidate)
    if (!kept) continue
    const known = knownLogoId(kept)
    return known ? { kind: 'builtin', id: known } : { kind: 'url', href: kept }
  }
  const vendorLogo = input.vendor ? knownLogoId(input.vendor) : undefined
  return vendorLogo ? { kind: 'builtin', id: vendorLogo } : { kind: 'letter' }
}

/** The vendors of a catalog in the order their first model appears. */
export function listVendors(catalog: ModelCatalog): VendorInfo[] {
  const vendors = new Map<string, VendorInfo>()
  const vendorIcons = new Map<string, string>()
  const modelIcons = new Map<string, string>()
  for (const model of catalog.models) {
    let info = vendors.get(model.vendor)
    if (!info) {
      info = { id: model.vendor, label: model.vendorLabel || model.vendor }
      vendors.set(model.vendor, info)
    }
    if (!info.alias && model.vendorAlias) info.alias = model.vendorAlias
    if (!info.intro && model.vendorIntro) info.intro = model.vendorIntro
    if (model.vendorIcon && !vendorIcons.has(model.vendor)) vendorIcons.set(model.vendor, model.vendorIcon)
    if (model.icon && !modelIcons.has(model.vendor) && filterLogo(model.icon)) modelIcons.set(model.vendor, model.icon)
  }
  for (const info of vendors.values()) {
    const icon = vendorIcons.get(info.id) ?? modelIcons.get(info.id)
    if (icon) info.icon = icon
    if (info.alias === undefined) delete info.alias
    if (info.intro === undefined) delete info.intro
  }
  return [...vendors.values()]
}
