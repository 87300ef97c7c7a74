// The channels the storyboard tests set up: a 16:9 video model, speech and
// pictures on loopback fakes, saved through the configuration route.
import assert from "node:assert/strict";

// A video model's capability: the durations it offers, 16:9 only.
export const videoProfile = (model, displayName, seconds, pricing) => ({
  model,
  displayName,
  capability: "video",
  ...(pricing ? { pricing } : {}),
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video", "image_to_video"],
      defaultOperation: "text_to_video",
      references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 },
      duration: { selection: "enum", values: seconds, default: seconds[0] },
      ratios: ["16:9"],
      defaultRatio: "16:9",
      resolutions: ["720p"],
      defaultResolution: "720p",
      generateAudio: { supported: true, default: false },
    },
  },
});

// An OpenAI-style channel at a fake provider.
export const channel = (id, name, provider, modelProfiles) => ({
  id,
  name,
  enabled: true,
  baseUrl: provider.url,
  apiKey: "sk-fake",
  apiFormat: "openai",
  models: modelProfiles.map((p) => p.model),
  modelProfiles,
});

// The workspace's channels replaced by these.
export async function saveChannels(harness, channels) {
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", { expectedRevision: config.body.data.revision, config: { channels } });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
}
