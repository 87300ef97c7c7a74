// The outside-agent routes as the "外部 Agent" page uses them: the owner's
// client registrations, the one-click connections of Codex and Claude
// Code, the generation orders waiting for the owner and the outside writes
// that can be undone.
import { api, type Json } from "../api";

export interface AgentClient {
  id: string;
  label: string;
  kind: string;
  mode: string;
  approvalMode: string;
  createdAt: string;
  lastUsedAt: string | null;
  desktopIntegration?: boolean;
}

export interface Integration {
  kind: string;
  name: string;
  detected: boolean;
  connected: boolean;
  skillInstalled: boolean;
  needsRetry: boolean;
}

export interface AgentClientList {
  clients: AgentClient[];
  cli: { path: string; available: boolean; installCommand: string };
  integrations?: Integration[];
}

// The setup text of a new registration: a command line for the tools that
// have one, the server JSON for the others.
export interface ClientSetup {
  kind: string;
  title: string;
  command?: string;
  json?: string;
}

export interface NewClient {
  client: AgentClient;
  token: string;
  setup: ClientSetup;
}

export interface GenerationOrder {
  orderId: string;
  proposalId: string;
  zadavuId: string;
  status: string;
  callerClient?: string;
  approvalMode?: string;
  kind?: string;
  model?: string;
  nodeIds?: string[];
  createdAt?: string;
  [key: string]: Json | undefined;
}

export interface OutsideWrite {
  opId: string;
  zadavuId: string;
  op: string;
  clientLabel?: string;
  summary?: string;
  createdAt?: string;
  undone?: boolean;
  [key: string]: Json | undefined;
}

const enc = encodeURIComponent;

// One tool call of a connected outside client, newest first: what it
// called, whether it failed and what it cost ("none", "replay", "unknown"
// while its tasks are open, "tasks" once they are priced).
export interface AgentCall {
  id: string;
  at: string;
  client: string;
  tool: string;
  failed?: boolean;
  billing: string;
  model?: string;
  amountCny?: number;
}

export const agentApi = {
  clients: () => api.get<AgentClientList>("/agent-clients"),
  register: (body: { kind: string; label: string; mode: string; approvalMode: string }) =>
    api.post<NewClient>("/agent-clients", body),
  revoke: (id: string) => api.delete<{ revoked: boolean }>(`/agent-clients/${enc(id)}`),
  connect: (kind: string) =>
    api.post<{ integration: Integration }>("/agent-clients/integrations", { kind }),
  disconnect: (kind: string) =>
    api.delete<{ integration: Integration; warning?: string }>(`/agent-clients/integrations/${enc(kind)}`),
  orders: () => api.get<{ orders: GenerationOrder[] | null }>("/ops/orders").then((d) => d.orders ?? []),
  approve: (proposalId: string) => api.post<{ status?: string }>(`/ops/orders/${enc(proposalId)}/approve`),
  activity: () => api.get<AgentCall[] | null>("/agent-clients/activity").then((d) => d ?? []),
  writes: () => api.get<{ writes: OutsideWrite[] | null }>("/ops/external-writes").then((d) => d.writes ?? []),
  undo: (w: OutsideWrite) => api.post<Json>(`/ops/external-writes/${enc(w.opId)}/undo`, { zadavuId: w.zadavuId }),
};
