export * from './styles'
