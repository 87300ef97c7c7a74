// The outside-agent routes as the "外部 Agent" page uses them: the owner's
// client registrations, the one-click connections of Codex and Claude
// Code, the generation orders waiting for the owner and the outside writes
// that can be undone.
import { api, type Schemas } from "../api";

export type AgentClient = Schemas["AgentClient"];

export type Integration = Schemas["Integration"];

export type AgentClientList = Schemas["AgentClientList"];

// The setup text of a new registration: a command line for the tools that
// have one, the server JSON for the others.
export type ClientSetup = Schemas["ClientSetup"];

export type NewClient = Schemas["NewClient"];

export type GenerationOrder = Schemas["GenerationOrder"];

export type OutsideWrite = Schemas["OutsideWrite"];


// One tool call of a connected outside client, newest first: what it
// called, whether it failed and what it cost ("none", "replay", "unknown"
// while its tasks are open, "tasks" once they are priced).
export type AgentCall = Schemas["AgentCall"];

export const agentApi = {
  clients: () => api.get("/agent-clients"),
  register: (body: { kind: string; label: string; mode: string; approvalMode: string }) =>
    api.post("/agent-clients", { body }),
  revoke: (id: string) => api.delete("/agent-clients/{id}", { path: { id } }),
  connect: (kind: string) => api.post("/agent-clients/integrations", { body: { kind } }),
  disconnect: (kind: string) => api.delete("/agent-clients/integrations/{kind}", { path: { kind } }),
  orders: () => api.get("/ops/orders").then((d) => d.orders ?? []),
  approve: (proposalId: string) => api.post("/ops/orders/{proposalId}/approve", { path: { proposalId } }),
  activity: () => api.get("/agent-clients/activity").then((d) => d ?? []),
  writes: () => api.get("/ops/external-writes").then((d) => d.writes ?? []),
  undo: (w: OutsideWrite) =>
    api.post("/ops/external-writes/{opId}/undo", { path: { opId: w.opId }, body: { zadavuId: w.zadavuId } }),
};
