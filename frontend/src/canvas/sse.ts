// Server-sent events read from a fetch body, so a reconnection can carry
// its own Last-Event-ID.
export interface StreamEvent {
  id: string;
  event: string;
  data: string;
}

// Splits server-sent events out of the text read so far; what follows the
// last blank line stays for the next read.
export function takeEvents(buffer: string): { events: StreamEvent[]; rest: string } {
  const events: StreamEvent[] = [];
  const blocks = buffer.replace(/\r\n?/g, "\n").split("\n\n");
  const rest = blocks.pop() ?? "";
  for (const block of blocks) {
    const e: StreamEvent = { id: "", event: "message", data: "" };
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
      if (field === "id") e.id = value;
      else if (field === "event") e.event = value;
      else if (field === "data") data.push(value);
    }
    if (data.length === 0) continue;
    e.data = data.join("\n");
    events.push(e);
  }
  return { events, rest };
}
