# Sourced by the scripts that run Node.js or npm, from the project's root: puts the project's own
# Node.js and npm, which scripts/setup installs here, first on PATH.
PATH=$PWD/tools/node/node_modules/.bin:$PATH
export PATH
