# Sourced by the scripts that run Node.js or npm, from the project's root: puts the project's own
# Node.js and npm (tools/node/bin, installed by scripts/setup) first on PATH.
PATH=$PWD/tools/node/bin:$PATH
export PATH
