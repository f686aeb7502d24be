// How dependency-cruiser reads the front end for scripts/check-cycles.mjs: .ts and .vue modules,
// resolved as the TypeScript configuration resolves them, type-only imports counted (a type is a
// dependency of its reader as much as a value). Every import circle is an error here; one that must
// stay is listed with its reason in scripts/allowed-cycles.json.
/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    {
      name: 'no-circular',
      severity: 'error',
      comment: 'Modules depend one way: a module that must make a higher one act is given a function, not an import.',
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.vue', '.js', '.mjs', '.json'] },
  },
}
