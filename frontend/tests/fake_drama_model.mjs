// A text and image model on 127.0.0.1 for the drama steps, answering by
// the contract it is sent: it tells the prompt operation from the prompt
// (the protected contract's schema key: "chapter-assets/v1",
// "character-breakdown/v1", "storyboard-plan/v3", "short-drama-outline/v1",
// "skill-draft/v1"; the turnaround and first frame by their blocks) and
// answers valid JSON built from the prompt's own blocks: one chapter per
// paragraph of the story, the roster's characters, scenes and props that
// the chapter names, a plan of as many shots as the count rule asks with
// the characters and canvas nodes it was given, a skill from the idea.
// A test may script the next answer of an operation against its contract
// (`answerOnce`), once, or hold it until it lets it go (`holdOnce`).
// Every request is kept, with its prompt and the operation it was taken
// for. Images come back as a small PNG, inline or
// at an address of the fake, and may be held until the test lets them go.
//
// Chat completions answer as a stream when the request asks for one.
import { createServer } from "node:http";
import { multipartParts } from "./fake_media_provider.mjs";
import { png } from "./harness.mjs";

export const kDramaTextProfile = {
  model: "drama-text",
  displayName: "Drama Text",
  capability: "text",
  capabilityConfig: { version: 1, text: { streaming: true } },
};
export const kDramaImageProfile = {
  model: "drama-image",
  displayName: "Drama Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"], default: "1:1" } } },
};

// Saves the workspace's channel "drama" on the fake with both models,
// and any `more` channels beside it.
export async function saveDramaChannel(harness, fake, more = []) {
  const config = await harness.api("GET", "/workspace/model-config");
  const profiles = [kDramaTextProfile, kDramaImageProfile];
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: {
      channels: [
        {
          id: "drama",
          name: "Drama",
          enabled: true,
          baseUrl: fake.url,
          apiKey: "sk-drama",
          apiFormat: "openai",
          models: profiles.map((p) => p.model),
          modelProfiles: profiles,
        },
        ...more,
      ],
    },
  });
  if (saved.status !== 200) throw new Error(`channel not saved: ${JSON.stringify(saved.body)}`);
}

// The people, places and things the fake knows; an extraction answers
// those the chapter names.
export const kRoster = {
  characters: [
    {
      name: "林夏",
      aliases: ["小夏"],
      role: "女主角，旧书店店主",
      appearance: "二十五岁，齐肩黑发，眼神清亮",
      clothing: "米色风衣，红色围巾",
      physique: "身形纤细，步伐轻快",
      personality: "倔强、敏感，遇事先沉默再爆发",
      props: "红伞",
      consistencyPrompt: "始终米色风衣配红围巾，齐肩黑发",
      multiViewPrompt: "正面突出围巾，背面显示风衣腰带",
      voiceLanguage: "普通话",
      voiceAge: "青年女声",
      voiceTimbre: "清亮，语速偏快",
    },
    {
      name: "陈默",
      aliases: ["老陈"],
      role: "男主角，落魄作家",
      appearance: "三十岁，胡茬，黑框眼镜",
      clothing: "深灰毛衣，旧牛仔裤",
      physique: "高瘦，微驼",
      personality: "寡言、温和，心事重重",
      props: "旧笔记本",
      consistencyPrompt: "始终黑框眼镜与深灰毛衣",
      multiViewPrompt: "侧面突出微驼的背",
      voiceLanguage: "普通话",
      voiceAge: "青年男声",
      voiceTimbre: "低沉，语速慢",
    },
    {
      name: "老周",
      aliases: [],
      role: "书店的老顾客",
      appearance: "六十岁，白发",
      clothing: "藏青中山装",
      physique: "微胖",
      personality: "爱讲旧事",
      props: "",
      consistencyPrompt: "白发与中山装",
      multiViewPrompt: "",
      voiceLanguage: "带北方口音的普通话",
      voiceAge: "老年男声",
      voiceTimbre: "沙哑",
    },
  ],
  scenes: [
    { name: "旧书店", description: "狭长的店堂，书架高到天花板，暖黄台灯", prompt: "狭长旧书店内景，高书架，暖黄台灯，木地板" },
    { name: "雨夜街角", description: "路灯下的积水，霓虹倒影", prompt: "雨夜街角，湿润路面反光，霓虹倒影，冷色调" },
  ],
  props: [
    { name: "红伞", description: "林夏的旧红伞，伞骨有一根弯了", prompt: "一把旧红伞，伞骨微弯，雨滴" },
    { name: "铜钥匙", description: "书店后门的铜钥匙，磨得发亮", prompt: "一把磨亮的旧铜钥匙，特写" },
  ],
};

const kBlockTitles = [
  "任务",
  "项目画风",
  "章节正文",
  "受保护输出契约",
  "角色名称",
  "角色设定",
  "用户故事",
  "用户想法",
  "剧情",
  "用户本次要求",
  "当前画布资产",
  "当前项目画风",
  "当前角色版本",
  "受保护执行契约",
  "原始校验错误",
  "需要修复的原始输出",
  "项目视觉",
  "首帧构图",
  "表演起始状态",
  "负面要求",
  "用户个性化创作要求",
];

// The body of block 【title】: from the line after its title to the next
// known block, or the end.
export function block(prompt, title) {
  const head = `【${title}】\n`;
  const at = prompt.indexOf(head);
  if (at < 0) return "";
  const from = at + head.length;
  let end = prompt.length;
  for (const t of kBlockTitles) {
    const next = prompt.indexOf(`\n\n【${t}】\n`, from);
    if (next >= 0 && next < end) end = next;
  }
  return prompt.slice(from, end);
}

// The operation a prompt was compiled for.
export function operationOf(prompt, kind) {
  if (kind === "image") {
    if (prompt.includes("【角色名称】") && prompt.includes("【角色设定】")) return "character_turnaround";
    if (prompt.includes("【首帧构图】")) return "storyboard_first_frame";
    return "image";
  }
  if (prompt.includes("storyboard-plan/v3")) return prompt.includes("【需要修复的原始输出】") ? "storyboard_repair" : "storyboard_plan";
  if (prompt.includes("chapter-assets/v1")) return "chapter_assets_extract";
  if (prompt.includes("character-breakdown/v1")) return "character_extract";
  if (prompt.includes("short-drama-outline/v1")) return "short_drama_outline";
  if (prompt.includes("skill-draft/v1")) return "skill_draft";
  return "text";
}

function clause(text, max = 12) {
  const first = text.trim().split(/[，。！？,.!?\n]/)[0] ?? "";
  return Array.from(first).slice(0, max).join("");
}

function sentences(text) {
  return text
    .split(/(?<=[。！？!?])|\n+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

function outline(prompt) {
  const story = block(prompt, "用户故事").trim();
  const paragraphs = story.split(/\n\s*\n/).map((p) => p.trim()).filter(Boolean);
  return {
    title: clause(paragraphs[0] ?? "无题", 10),
    synopsis: sentences(story)[0] ?? story,
    chapters: paragraphs.map((p, i) => ({ title: `第${i + 1}章 ${clause(p, 8)}`, content: p })),
  };
}

function assets(prompt, roster, charactersOnly) {
  const text = block(prompt, "章节正文");
  const named = (list) => list.filter((x) => text.includes(x.name));
  const out = { characters: named(roster.characters) };
  if (!charactersOnly) {
    out.scenes = named(roster.scenes);
    out.props = named(roster.props);
  }
  return out;
}

// The characters and canvas nodes the plan prompt gave, one JSON per line.
function jsonLines(text) {
  return text
    .split("\n")
    .map((l) => {
      try {
        return JSON.parse(l);
      } catch {
        return null;
      }
    })
    .filter((v) => v && typeof v === "object");
}

export function plan(prompt) {
  const rules = block(prompt, "受保护执行契约");
  const plot = block(prompt, "剧情");
  const parts = sentences(plot);
  const exact = rules.match(/恰好输出 (\d+) 个镜头/);
  const range = rules.match(/输出 (\d+) 到 (\d+) 个镜头/);
  const count = exact ? Number(exact[1]) : Math.max(range ? Number(range[1]) : 1, Math.min(parts.length, 6));
  const allowed = rules.match(/只能取 ([\d、]+) 秒之一/);
  const between = rules.match(/取 (\d+) 到 (\d+) 之间的整数秒/);
  const seconds = allowed ? Number(allowed[1].split("、")[0]) : Math.min(between ? Number(between[2]) : 60, Math.max(between ? Number(between[1]) : 1, 6));
  const characters = jsonLines(block(prompt, "当前角色版本"));
  const nodes = jsonLines(block(prompt, "当前画布资产"));
  const shots = Array.from({ length: count }, (_, i) => {
    const line = parts.length > 0 ? parts[i % parts.length] : `镜头 ${i + 1}`;
    const cast = characters.filter((c) => line.includes(c.name)).slice(0, 2);
    const ids = (cast.length > 0 ? cast : characters.slice(0, 1)).map((c) => c.assetId);
    return {
      title: `镜头${i + 1}：${clause(line, 8)}`,
      description: line,
      durationSeconds: seconds,
      dialogue: i % 2 === 0 ? "你来了。" : "",
      characterIds: ids,
      narrativeIntent: `交代${clause(line, 6)}`,
      viewerPOV: "跟随主角",
      performanceBlocking: "人物从画左走到画中，停步回头",
      shotSize: i === 0 ? "全景" : "中景",
      emotion: "克制",
      lightingAndAtmosphere: "暖黄台灯与窗外冷光",
      audioEffects: "雨声",
      visualPrompt: `首帧：${line}`,
      videoPrompt: "人物缓慢转身，镜头停住",
      camera: "缓慢推近，停在中近景",
      motion: "人物转身",
      timeBeats: "0-2秒 走近；2-4秒 停下；4-6秒 回头",
      mustHave: ["人物面部清晰", "红围巾"],
      optionalDetails: ["雨滴"],
      continuityOut: "人物面向镜头",
      negativePrompt: "不要文字水印",
      assetRefs: nodes.slice(0, 1).map((n) => ({ nodeId: n.nodeId, role: "character", priority: 80 })),
    };
  });
  return {
    title: clause(plot, 10) || "分镜",
    logline: sentences(plot)[0] ?? "",
    styleGuide: clause(block(prompt, "当前项目画风"), 40) || "写实电影感",
    characters: characters.map((c) => c.name),
    locations: [],
    shots,
  };
}

// A plan that breaks the execution contract in three ways the server's
// own check lets through.
function brokenPlan(prompt) {
  const p = plan(prompt);
  const first = p.shots[0];
  first.dialogue = "这一段台词故意写得很长很长，".repeat(8);
  first.mustHave = ["一", "二", "三", "四"];
  first.timeBeats = "0-1秒 甲；1-2秒 乙；2-3秒 丙；3-4秒 丁";
  return p;
}

function skill(prompt) {
  const idea = block(prompt, "用户想法").trim();
  const name = clause(idea, 12) || "创作助手";
  return {
    skillName: name,
    tag: "drama",
    description: `根据用户想法“${clause(idea, 30)}”完成创作的技能`,
    instruction: `# ${name}\n\n## 角色\n你是短剧创作助手。\n\n## 输入\n${idea}\n\n## 步骤\n` + Array.from({ length: 12 }, (_, i) => `${i + 1}. 第 ${i + 1} 步：按输入完成对应的创作环节，并在需要时请用户确认。`).join("\n") + "\n\n## 检查清单\n- 是否贴合输入\n- 是否可执行\n\n## 输出格式\nMarkdown。",
  };
}

// How each operation answers by its contract.
const kAnswers = {
  short_drama_outline: (p) => outline(p),
  chapter_assets_extract: (p, s) => assets(p, s.roster, false),
  character_extract: (p, s) => assets(p, s.roster, true),
  storyboard_plan: (p) => plan(p),
  storyboard_repair: (p) => plan(p),
  skill_draft: (p) => skill(p),
};

// Scripted answers against the contract, by name: a plan the execution
// contract forbids, an extraction without scenes and props, a card too
// thin for the candidates' route, an outline without synopsis, no JSON.
const kAgainst = {
  "broken-plan": (p) => JSON.stringify(brokenPlan(p)),
  "missing-arrays": () => JSON.stringify({ characters: [] }),
  "thin-card": (p, s) => {
    const a = assets(p, s.roster, false);
    a.characters = [...a.characters, { name: "路人甲", aliases: [], role: "", appearance: "", clothing: "", physique: "", personality: "", props: "", consistencyPrompt: "", multiViewPrompt: "", voiceLanguage: "", voiceAge: "", voiceTimbre: "" }];
    return JSON.stringify(a);
  },
  "no-synopsis": (p) => JSON.stringify({ ...outline(p), synopsis: "" }),
  "not-json": () => "抱歉，这次我没能按要求整理出结果。",
};

// Models put the value in prose and a fence, as real ones do.
function wrapped(value) {
  return `好的，以下是结果：\n\`\`\`json\n${JSON.stringify(value, null, 2)}\n\`\`\`\n`;
}

function promptOf(body) {
  const parts = [];
  for (const m of body.messages ?? []) {
    if (typeof m.content === "string") parts.push(m.content);
    else if (Array.isArray(m.content)) for (const c of m.content) if (typeof c?.text === "string") parts.push(c.text);
  }
  return parts.join("\n\n");
}

// `imagesBy: "url"` answers an image with an address on the fake that
// serves it, as providers that host their results do; inline otherwise
// (`answerImagesBy` changes it later).
export async function startFakeDramaModel({ roster = kRoster, imagesBy = "inline" } = {}) {
  // `distinct`: each image answer is a picture of its own, 64 + n pixels
  // wide for the n-th request, so a result can be told from another.
  const state = { roster, requests: [], scripted: {}, imagesBy, imageGets: 0, held: null, distinct: false };
  const picture = png(64, 64);
  const image = picture.toString("base64");
  const pictureOf = (n) => (state.distinct ? png(64 + n, 64) : picture);
  const answerText = (operation, prompt) => {
    const queue = state.scripted[operation];
    if (queue && queue.length > 0) {
      const how = queue.shift();
      return typeof how === "function" ? how(prompt, state) : kAgainst[how](prompt, state);
    }
    const make = kAnswers[operation];
    return make ? wrapped(make(prompt, state)) : `收到：${Array.from(prompt).slice(0, 40).join("")}`;
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", async () => {
      const bytes = Buffer.concat(chunks);
      const raw = bytes.toString();
      const path = req.url.split("?")[0];
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = {};
      }
      if (req.method === "GET" && path === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [kDramaTextProfile, kDramaImageProfile].map((p) => ({ id: p.model, object: "model" })) }));
        return;
      }
      if (req.method === "POST" && (path === "/v1/images/generations" || path === "/v1/images/edits")) {
        // An edit is a multipart form: its fields and its pictures, each
        // kept as sent.
        const form = path === "/v1/images/edits" ? multipartParts(bytes, req.headers["content-type"]) : [];
        if (form.length > 0) body = Object.fromEntries(form.filter((p) => !p.bytes).map((p) => [p.name, p.text]));
        const files = form.filter((p) => p.bytes).map((p) => ({ name: p.name, bytes: p.bytes }));
        const prompt = typeof body.prompt === "string" ? body.prompt : "";
        state.requests.push({ path, body, files, prompt, operation: operationOf(prompt, "image"), kind: "image" });
        const n = state.requests.length;
        const made = pictureOf(n).toString("base64");
        const data = state.imagesBy === "url" ? [{ url: `http://127.0.0.1:${server.address().port}/files/${n}.png` }] : [{ b64_json: state.distinct ? made : image }];
        const answer = () => {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ data, usage: { total_tokens: 3 } }));
        };
        if (state.held) state.held.push(answer);
        else answer();
        return;
      }
      if (req.method === "GET" && path.startsWith("/files/")) {
        state.imageGets++;
        const served = pictureOf(Number(/\/files\/(\d+)\.png$/.exec(path)?.[1] ?? 0));
        res.writeHead(200, { "Content-Type": "image/png", "Content-Length": served.length });
        res.end(served);
        return;
      }
      if (req.method === "POST" && path === "/v1/chat/completions") {
        const prompt = promptOf(body);
        const operation = operationOf(prompt, "text");
        state.requests.push({ path, body, prompt, operation, kind: "text" });
        // A scripted answer may be a promise: the request is held until it settles.
        const text = await answerText(operation, prompt);
        if (body.stream) {
          res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
          const third = Math.ceil(text.length / 3);
          for (let i = 0; i < text.length; i += third) {
            const chunk = { id: "d1", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: text.slice(i, i + third) } }] };
            res.write(`data: ${JSON.stringify(chunk)}\n\n`);
          }
          res.write(`data: ${JSON.stringify({ id: "d1", object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
          res.end("data: [DONE]\n\n");
          return;
        }
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(
          JSON.stringify({
            id: "d1",
            object: "chat.completion",
            choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
            usage: { prompt_tokens: 10, completion_tokens: 10, total_tokens: 20 },
          }),
        );
        return;
      }
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":{"message":"not here"}}');
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}/v1`,
    // The next answer of `operation` goes against its contract: a name of
    // the table above, or a function of the prompt giving the text (or a
    // promise of it, which holds the request until it settles).
    answerOnce(operation, how) {
      (state.scripted[operation] ??= []).push(how);
    },
    // The next request of `operation` is held until the returned function
    // is called; then answered as `how` says (as for answerOnce), or by
    // the contract when no `how` is given.
    holdOnce(operation, how) {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      const answer = (prompt, s) => {
        if (typeof how === "function") return how(prompt, s);
        if (how) return kAgainst[how](prompt, s);
        return wrapped(kAnswers[operation](prompt, s));
      };
      (state.scripted[operation] ??= []).push((prompt, s) => gate.then(() => answer(prompt, s)));
      return release;
    },
    answerImagesBy(mode) {
      state.imagesBy = mode;
    },
    // Every later image answer a picture of its own.
    answerDistinctImages() {
      state.distinct = true;
    },
    // Image requests wait for their answer until the returned function is
    // called, which answers them all.
    holdImages() {
      state.held = [];
      return () => {
        const waiting = state.held ?? [];
        state.held = null;
        for (const answer of waiting) answer();
      };
    },
    // The requests taken for `operation`, oldest first.
    requestsFor: (operation) => state.requests.filter((r) => r.operation === operation),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
