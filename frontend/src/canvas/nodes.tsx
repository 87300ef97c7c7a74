// What the board hands React Flow: the views of the node modules (one
// table, `types/index.ts`) and the contexts their fields talk to the
// editor through.
export { NodeEditContext, NodeGenerateContext, NodeTypesContext } from "./parts/contexts";
export { flowNodeTypes as nodeTypes } from "./types";
