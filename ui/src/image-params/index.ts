export * from './params'
export * from './sizes'
