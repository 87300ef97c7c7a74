/*
 * Pins the exact categories, Chinese copies and ids that the failure rules give for literal
 * messages. Each test holds its own data: most run a table of rows through one function or a pair
 * of them, with "-" or "" standing for no result. Where a rule writes text that a later read must
 * recognise, the produced copy is fed back through the reading function, so the wording of a copy
 * and the pattern that reads it have to change together. The specialising steps are called with
 * plain ProviderFields, and the Failure passed in carries the category they start from.
 */
#include "providers/failure/rules.h"

#include <gtest/gtest.h>

namespace zolvex::failure {
namespace {

TEST(MessageRulesTest, CategoryFromProviderMessageEveryRule) {
  struct Case {
    const char* text;
    const char* want;  // "-" for no category
  };
  // Many rows come in pairs that differ by little and mark the edge of a rule. "Permission denied"
  // gives permission while the bare word "permission" gives nothing, and "arrearage" counts as an
  // upstream quota failure when "insufficient balance" stands beside it but not alone. A prompt
  // echo hides what follows it, so the rate limit named in the drawing request is not read as
  // throttling.
  const Case cases[] = {
      {"TaskTypeConstraint: ratio must follow first_frame", "invalid_params"},
      {"", "-"},
      {"Prompt: please draw a rate limit sign", "-"},
      {"the reference video includes sensitive content", "moderation_reference"},
      {"Duration must be between 4 and 12 seconds", "invalid_params"},
      {"Width must be between 512 and 2048 pixels", "invalid_params"},
      {"aspect ratio must be between 0.5 and 2", "invalid_params"},
      {"total pixels must be between 100 and 200", "invalid_params"},
      {"request body too large", "input_too_large"},
      {"payload of 30MB exceeds the limit", "input_too_large"},
      {"video too large", "input_too_large"},
      {"整次请求的数据量超过接口上限", "input_too_large"},
      {"tool_choice is not supported when thinking is enabled", "invalid_params"},
      {"Your request was rejected as a result of our safety system", "moderation_input"},
      {"output image blocked by safety filter", "moderation_output"},
      {"input image blocked by safety filter", "moderation_reference"},
      {"You exceeded your current quota", "quota_unknown"},
      {"insufficient balance: arrearage", "quota_upstream"},
      {"供应商余额不足", "quota_upstream"},
      {"quota rate exceeded", "-"},
      {"arrearage", "-"},
      {"insufficient balance to generate video", "-"},  // "generate" holds "rate"
      {"Rate limit reached", "throttled"},
      {"请求过于频繁", "throttled"},
      {"This model's maximum context length is 8192", "context_too_long"},
      {"输入长度超出限制", "context_too_long"},
      {"The model gpt-x does not exist", "model_missing"},
      {"405 Method Not Allowed", "model_missing"},
      {"模型不存在", "model_missing"},
      {"Incorrect API key provided", "auth"},
      {"鉴权失败", "auth"},
      {"Permission denied", "permission"},
      {"permission", "-"},
      {"failed to download the reference", "input_inaccessible"},
      {"参考图无法读取", "input_inaccessible"},
      {"file size over limit", "input_too_large"},
      {"图片过大", "input_too_large"},
      {"invalid value for size", "invalid_params"},
      {"请检查模型和参数", "invalid_params"},
      {"something else entirely", "-"},
  };
  for (const Case& c : cases) {
    // value_or turns an empty result into the "-" of the table, so a row that expects no category
    // fails as soon as some rule matches it. The text is printed because the loop goes on after a
    // mismatch.
    EXPECT_EQ(CategoryFromProviderMessage(c.text).value_or("-"), c.want) << c.text;
  }
}

TEST(MessageRulesTest, TerminalTests) {
  EXPECT_TRUE(IsNetworkText("read: connection reset by peer"));
  EXPECT_TRUE(IsNetworkText("连接模型服务失败，请检查渠道地址和网络"));
  // "disconnected" holds the letters of a connection word, yet the text reports no network
  // failure.
  EXPECT_FALSE(IsNetworkText("disconnected nicely"));
  EXPECT_TRUE(IsMalformedText("invalid character 'x' looking for beginning of value"));
  EXPECT_TRUE(IsDownloadText("图片结果下载失败"));
  // The download rule wants the result named: with "图片结果" in front the same words match, without
  // it they do not.
  EXPECT_FALSE(IsDownloadText("下载失败"));
  EXPECT_TRUE(IsCancelledText("Get \"x\": context canceled"));
  EXPECT_TRUE(IsResultsMissingText("接口没有返回图片"));
  // "disk full" alone does not say whose disk it is. The next two texts are accepted because one
  // speaks of writing a local resource and the other of the database.
  EXPECT_FALSE(IsLocalDiskFullMessage("disk full"));
  EXPECT_TRUE(IsLocalDiskFullMessage("write local resource: disk full"));
  EXPECT_TRUE(IsLocalDiskFullMessage("database or disk is full"));

  // The failure starts out as invalid_params to show that a terminal message replaces a category
  // already chosen. The match also marks the outcome uncertain, and a text without a match returns
  // false.
  Failure f;
  f.category = "invalid_params";
  EXPECT_TRUE(ApplyTerminalMessageCategory(f, "视频结果下载失败"));
  EXPECT_EQ(f.category, "download_failed");
  EXPECT_TRUE(f.uncertain);
  EXPECT_FALSE(ApplyTerminalMessageCategory(f, "fine"));
}

TEST(MessageRulesTest, StoredAndPolicyTexts) {
  // These are messages as they were stored for the user, reason and advice joined by a full stop.
  // The category has to come back from the Chinese wording alone, since no code is passed.
  EXPECT_EQ(MatchPersistedCategory("当前渠道没有使用该模型的权限。请更换模型或检查渠道权限。"),
            "permission");
  EXPECT_EQ(MatchPersistedCategory("当前账号额度不足"), "quota_user");
  EXPECT_EQ(MatchPersistedCategory("模型服务响应超时，请求可能仍在服务端执行。"), "timeout");
  EXPECT_EQ(MatchPersistedCategory("参考视频疑似包含真人形象"), "moderation_reference");
  // The generic failure opening reads back as unknown, whatever advice follows it.
  EXPECT_EQ(MatchPersistedCategory("生成失败。请查看详情"), "unknown");
  // Every category's own copy reads back to the category.
  for (std::string_view id : AllCategories()) {
    // The loop leaves unknown out and takes in whatever else AllCategories lists, so a new
    // category is covered as soon as it is added there. Its default copy must then be one that
    // MatchPersistedCategory can tell from the others.
    if (id == "unknown") continue;
    Failure f;
    f.category = std::string(id);
    // Just the category is set, so the message under test is the default one that NormalizeFailure
    // and UserMessage build from it.
    EXPECT_EQ(MatchPersistedCategory(NormalizeFailure(f).UserMessage()), id);
  }

  EXPECT_TRUE(OutboundPolicyCopy("不允许访问本机或内网地址。请检查地址"));
  // The refusal has to name the kind of address; "不允许访问" by itself is too little to recognise the
  // policy.
  EXPECT_FALSE(OutboundPolicyCopy("不允许访问"));
  std::optional<Copy> link_local = OutboundPolicyCopy("不允许访问链路本地、未指定或组播地址");
  ASSERT_TRUE(link_local);
  // Link-local addresses get advice of their own: it says that the allow list cannot admit them
  // and points to a loopback or LAN address instead.
  EXPECT_EQ(link_local->action,
            "该地址属于链路本地或云主机元数据网段，允许列表也不能放行。请改用回环或局域网地址");
}

TEST(MessageRulesTest, UserFacingCopy) {
  // Texts that must not be shown to a user as they are. Among them are bare generic failures, a
  // text with a link, a JSON body, a prompt echo and a sentence with a local file path. Being
  // Chinese is therefore not enough for a provider text to pass.
  for (const char* refused :
       {"参数错误", "请求失败。", "请访问 https://example.com 查看详情", "{\"a\":1}",
        "接口请求失败，请稍后", "短句", "生成失败。请查看详情后再决定是否重试",
        "提示词：一只猫在屋顶上", "打开 /home/me/a.png 失败了啊啊啊"}) {
    EXPECT_FALSE(UserFacingChineseCopy(refused)) << refused;
  }
  // The full stop divides reason from action and is kept in neither part.
  std::optional<Copy> split =
      UserFacingChineseCopy("首帧图片尺寸过小。请上传不小于 300 像素的图片");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->reason, "首帧图片尺寸过小");
  EXPECT_EQ(split->action, "请上传不小于 300 像素的图片");
  // With no full stop to split at, the comma before "请" does the same work: "不支持该比例，请改为 16:9"
  // gives the reason before the comma and the advice after it.
  std::optional<Copy> comma = UserFacingChineseCopy("不支持该比例，请改为 16:9");
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->reason, "不支持该比例");
  EXPECT_EQ(comma->action, "请改为 16:9");
  // A stored message still carries its debug line with the task id. The line is cut off, and the
  // action also loses its closing full stop.
  std::optional<Copy> stored =
      UserFacingChineseCopy("首帧图片尺寸过小。请上传大图。排查编号：任务 task_000123。");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->action, "请上传大图");

  // Five small variations of reason and action. Advice to adjust parameters does not help a reason
  // about a busy service or one that names no parameter. A reason that says the model lacks a
  // feature passes with an empty action, and advice to wait ("请稍后") spoils even a reason about
  // image size.
  EXPECT_TRUE(IsActionableParameterCopy("首帧图片尺寸过小", "请上传不小于 300 像素的图片"));
  EXPECT_FALSE(IsActionableParameterCopy("服务繁忙", "请调整参数"));
  EXPECT_TRUE(IsActionableParameterCopy("当前模型不支持参考音频", ""));
  EXPECT_FALSE(IsActionableParameterCopy("图片尺寸不对", "请稍后调整"));
  EXPECT_FALSE(IsActionableParameterCopy("天气不好", "请调整"));
}

TEST(SpecializeTest, DurationsAndMediaLimits) {
  struct Case {
    const char* category;
    const char* message;
    const char* want_category;
    const char* want_reason;
    const char* want_action;
  };
  // The rows that expect empty copies matter as much as the others. The bounds 5 and 3 fail
  // because the lower one must be smaller, and 90000 lies above the accepted maximum of 86400. The
  // throttled row shows that a failure with a definite category of another kind is left alone
  // though its message names a height range.
  const Case cases[] = {
      {"invalid_params", "duration must be in range [2, 15] seconds", "invalid_params",
       "视频时长不符合模型要求", "请将时长调整为 2–15 秒后重试"},
      {"invalid_params", "duration must be between 5 and 3 seconds", "invalid_params", "", ""},
      {"invalid_params", "duration must be between 1 and 90000 seconds", "invalid_params", "", ""},
      {"invalid_params", "reference audio duration must be between 1 and 10 seconds",
       "invalid_params", "参考素材时长不符合模型要求",
       "请检查每段参考音频和视频，将不符合要求的素材调整为 1–10 秒后重新提交"},
      {"unknown", "Height must be between 300 and 4096 pixels", "invalid_params",
       "参考素材高度不符合模型要求", "请将高度调整为 300–4096 像素后重新提交"},
      {"throttled", "Height must be between 300 and 4096 pixels", "throttled", "", ""},
      {"unknown", "Width must be between 64 and 2048 px", "invalid_params",
       "参考素材宽度不符合模型要求", "请将宽度调整为 64–2048 像素后重新提交"},
      {"unknown", "aspect ratio must be between 0.4 and 2.5", "invalid_params",
       "参考素材宽高比不符合模型要求", "请将宽高比调整为 0.4–2.5 后重新提交"},
      {"unknown", "pixels must be between 1000 and 9000", "invalid_params",
       "参考素材像素总量不符合模型要求",
       "请将参考素材的宽×高调整到 1000–9000 像素；修改生成分辨率不会改变参考素材"},
      {"invalid_params", "video file too large", "input_too_large", "单个参考文件过大",
       "请压缩或更换该素材后再提交"},
  };
  for (const Case& c : cases) {
    Failure f;
    f.category = c.category;
    ProviderFields p;
    p.message = c.message;
    // Both steps run on the same failure, duration first, and the second would overwrite the copy
    // of the first if it matched too. The duration rows thus also prove that the media step finds
    // nothing in them. No code is set, so the result rests on the message alone.
    SpecializeDurationRange(f, p);
    SpecializeMediaConstraints(f, p);
    EXPECT_EQ(f.category, c.want_category) << c.message;
    EXPECT_EQ(f.reason, c.want_reason) << c.message;
    EXPECT_EQ(f.action, c.want_action) << c.message;
  }

  Failure upscale;
  upscale.category = "unknown";
  ProviderFields p;
  p.code = "invalid_upscale_source";
  p.message = "source rejected";
  SpecializeMediaConstraints(upscale, p);
  EXPECT_EQ(upscale.reason, "");  // names neither video nor image: later steps apply
  // The first call changed nothing, so the category is still unknown and the same failure can
  // enter the step again. Now the message holds "video", which selects the video copy of the
  // upscale rule.
  p.message = "video longer than allowed";
  SpecializeMediaConstraints(upscale, p);
  EXPECT_EQ(upscale.reason, "超分视频素材不符合要求");

  Failure thinking;
  // The message names both thinking and tool_choice, but this step acts on invalid_params and
  // nothing else, so an unknown failure keeps its empty reason.
  thinking.category = "unknown";
  ProviderFields tp;
  tp.message = "Thinking mode does not support tool_choice";
  SpecializeThinkingToolChoice(thinking, tp);
  EXPECT_EQ(thinking.reason, "");
}

TEST(SpecializeTest, RefineAndModeration) {
  Failure f;
  f.category = "invalid_params";
  ProviderFields p;
  // An authoritative code closes the first, open step of RefineInvalidParams. What remains is the
  // short list of categories that may replace invalid_params in any case, and context_too_long is
  // on it.
  p.code = "invalid_video_parameters";
  p.message = "maximum context length exceeded";
  RefineInvalidParams(f, p);
  EXPECT_EQ(f.category, "context_too_long");
  Failure g;
  g.category = "invalid_params";
  // The fields are reused with the same code. A throttling message is not on that short list, so
  // the category must stay invalid_params.
  p.message = "rate limit";
  RefineInvalidParams(g, p);
  EXPECT_EQ(g.category, "invalid_params");

  Failure m;
  m.category = "moderation_input";
  ProviderFields mp;
  mp.code = "content_policy";
  // This message names prompt and reference together but has no moderation phrase, and the code
  // does not name a category. The failure thus falls through to the mixed copy, which asks the
  // user to look at both inputs and keeps moderation_input.
  mp.message = "prompt and reference image rejected";
  SpecializeModeration(m, mp);
  EXPECT_EQ(m.category, "moderation_input");
  EXPECT_EQ(m.reason, "提示词或参考素材未通过内容安全审核");
  Failure o;
  o.category = "moderation_output";
  // The code now names the category itself. The step returns before it looks at the message, so
  // the words about prompt and reference image left over from above neither move the category nor
  // fill the reason.
  mp.code = "moderation_output";
  SpecializeModeration(o, mp);
  EXPECT_EQ(o.category, "moderation_output");
  EXPECT_EQ(o.reason, "");

  // A stored moderation message brings its ids back.
  Failure s;
  // Starts as unknown with no code, the state in which a stored copy may set the category. The ids
  // come out of the debug line at the end of the message, the task id first and the request id
  // after the dot.
  s.category = "unknown";
  ProviderFields sp;
  sp.message =
      "参考图片疑似包含真人形象，该模型拒绝生成。请检查并更换参考图片后重新生成。排查编号：任务 "
      "task_000123 · 请求 req-7f3a9c。";
  SpecializeModeration(s, sp);
  EXPECT_EQ(s.category, "moderation_reference");
  EXPECT_EQ(s.task_id, "task_000123");
  EXPECT_EQ(s.request_id, "req-7f3a9c");
}

TEST(ReferenceTextsTest, ConstraintAndDurationCopies) {
  struct Case {
    const char* text;
    const char* reason;  // "" when not recognised
    const char* action;
  };
  // Provider texts and texts stored earlier stand side by side, and both must lead to the same
  // copy: the first two rows are one finding before and after it was worded for the user. The
  // stored frame-rate row keeps the final "。" in its action, because that text is split at its
  // first full stop and the rest is taken as it stands. "unsupported video codec in file" is
  // refused though its start matches, so the codec pattern must cover the whole text.
  const Case constraints[] = {
      {"第 2 个参考视频平均帧率为 12.5 FPS，需要 24–60 FPS", "第 2 个参考视频平均帧率为 12.5 FPS",
       "请将参考视频重新导出为 24–60 FPS 后再提交"},
      {"第 2 个参考视频平均帧率为 12.5 FPS。请将参考视频重新导出为 24–60 FPS 后再提交。",
       "第 2 个参考视频平均帧率为 12.5 FPS", "请将参考视频重新导出为 24–60 FPS 后再提交"},
      {"frame rate must be between 24 and 60", "参考视频帧率不符合要求",
       "请将参考视频重新导出为 24–60 FPS 后再提交"},
      {"参考视频帧率不符合要求。请将参考视频重新导出为 24–60 FPS 后再提交。",
       "参考视频帧率不符合要求", "请将参考视频重新导出为 24–60 FPS 后再提交。"},
      {"unsupported video codec.", "参考素材编码不受当前模型支持",
       "请将视频重新导出为常见的 H.264 MP4，音频重新导出为 MP3 或 WAV "
       "后替换素材；只修改文件后缀无效"},
      {"unsupported video codec in file", "", ""},
      {"asset is still processing", "参考素材仍在处理中",
       "请在素材库确认处理完成后再生成，不要重复上传或反复提交"},
      {"Asset access denied.", "无权访问参考素材",
       "请使用上传该素材的账号与渠道，或重新上传原文件；检查素材权限，无需修改提示词"},
      {"当前模型最多支持 3 张参考图片，请减少参考图片。", "当前模型最多支持 3 张参考图片",
       "请减少参考图片"},
      {"第 1 个参考视频下载失败", "第 1 个参考视频无法读取",
       "请检查素材链接，或重新导出 MP4/MOV 文件后导入"},
      {"第 3 个参考视频文件不能超过 50MB", "第 3 个参考视频文件过大",
       "请压缩至 50MB 以内或更换素材"},
      {"第 1 张参考图宽度为 200 像素，需要 300–4096 像素", "第 1 张参考图宽度为 200 像素",
       "需要 300–4096 像素；请调整尺寸或更换后再提交"},
      {"第 2 段参考音频时长为 40 秒，需要 不超过 30 秒", "第 2 段参考音频时长为 40 秒",
       "需要 不超过 30 秒；请裁剪或更换这段素材后再提交"},
      {"第 2 个参考视频平均帧率为 12.5 FPS，需要 24–60 FPS。排查编号：任务 task_000123。",
       "第 2 个参考视频平均帧率为 12.5 FPS", "请将参考视频重新导出为 24–60 FPS 后再提交"},
      {"整次请求的参考素材合计过大，超过 30MB", "整次请求的参考素材合计过大", "请减少素材后再提交"},
      {"当前模型协议要求公网素材地址", "当前渠道暂不支持直接使用本地素材",
       "请使用可访问的 HTTPS 素材链接，或选择支持本地素材的渠道"},
  };
  for (const Case& c : constraints) {
    std::optional<Copy> got = ReferenceMediaConstraintCopy(c.text);
    // An empty reason marks a row that must not be recognised. The row ends here, since there is
    // no copy to compare.
    if (c.reason[0] == '\0') {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // ASSERT stops the whole test at this row, because the next lines read the optional and an
    // empty one must not be dereferenced.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->reason, c.reason) << c.text;
    EXPECT_EQ(got->action, c.action) << c.text;
  }
  // ReferenceDurationCopy asks the audio rules before the general duration rules, so this table
  // covers both. The English row is turned into the same Chinese form as the first, with 31.5 and
  // the bounds 2 and 30 carried over.
  const Case durations[] = {
      {"第 1 段参考音频时长为 45 秒，需要 2–30 秒", "第 1 段参考音频时长为 45 秒",
       "需要 2–30 秒；请裁剪或更换这段素材后再提交"},
      {"第 2 段参考视频的时长无法读取", "第 2 段参考视频的时长无法读取", "请重新导入素材后再提交"},
      {"输出时长为 12 秒，当前模型只支持 5 或 10 秒；请调整时长。", "输出时长为 12 秒",
       "当前模型只支持 5 或 10 秒；请调整时长"},
      {"reference audio 2 is 31.5 seconds; use audio between 2 and 30 seconds",
       "第 2 段参考音频时长为 31.5 秒", "需要 2–30 秒；请裁剪或更换这段素材后再提交"},
      {"nothing about durations", "", ""},
  };
  for (const Case& c : durations) {
    std::optional<Copy> got = ReferenceDurationCopy(c.text);
    if (c.reason[0] == '\0') {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->reason, c.reason) << c.text;
    EXPECT_EQ(got->action, c.action) << c.text;
  }
}

TEST(SpecialisedTextsTest, Moderation) {
  struct Case {
    const char* code;
    const char* message;
    const char* category;  // "" when none
    const char* reason;
    const char* action;
  };
  // The first four rows are decided by the code with an empty message, the others by the message
  // with an empty code. The text that names prompt or reference image gives nothing, as it does
  // not settle on one input; SpecializeModeration has a mixed copy for that case.
  const Case cases[] = {
      {"InputImageSensitiveContentDetected.PrivacyInformation", "", "moderation_reference",
       "参考图片疑似包含真人形象，该模型拒绝生成", "请检查并更换参考图片后重新生成"},
      {"OutputAudioSensitiveContentDetected.PolicyViolation", "", "moderation_output",
       "生成音频未通过上游版权审核",
       "请调整音乐或音频相关提示词；如使用了参考音频，请检查并更换后重新生成"},
      {"InputTextRiskDetection", "", "moderation_input", "输入文本未通过内容安全审核",
       "请调整提示词后重新生成"},
      {"OutputVideoSensitiveContentDetected.DeepFake", "", "moderation_output",
       "生成视频未通过伪造内容审核", "请调整提示词；如使用了参考素材，请检查并更换后重新生成"},
      {"", "The prompt or reference image may contain sensitive information", "", "", ""},
      {"", "the reference video includes sensitive content", "moderation_reference",
       "参考视频未通过内容安全审核", "请检查并更换参考视频后重新生成"},
      {"", "the output may contain sensitive information", "moderation_output",
       "生成结果未通过内容安全审核", "请调整提示词或参考素材后重新生成"},
      {"", "input image may contain real person", "moderation_reference",
       "参考图片疑似包含真人形象，该模型拒绝生成", "请检查并更换参考图片后重新生成"},
  };
  for (const Case& c : cases) {
    std::optional<Failure> f = ModerationErrorCopy(c.code, c.message);
    if (c.category[0] == '\0') {
      EXPECT_FALSE(f) << c.code << c.message;
      continue;
    }
    ASSERT_TRUE(f) << c.code << c.message;
    EXPECT_EQ(f->category, c.category);
    EXPECT_EQ(f->reason, c.reason);
    EXPECT_EQ(f->action, c.action);
    // The stored message of a copy built from a code is recognised again;
    // the generic output copy is the category's own and reads back by it.
    if (f->reason == "生成结果未通过内容安全审核") continue;
    // Takes the way of a stored failure: the copy is normalised, joined into one user message and
    // then read back. A change of wording that PersistedModerationCopy does not know fails here.
    std::optional<Failure> back = PersistedModerationCopy(NormalizeFailure(*f).UserMessage());
    ASSERT_TRUE(back) << f->reason;
    EXPECT_EQ(back->reason, f->reason);
  }
}

TEST(SpecialisedTextsTest, ReferenceAudio) {
  std::optional<Copy> download =
      ReferenceAudioCopy("reference audio 1: could not download from the given https url", false);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->reason, "第 1 段参考音频无法下载");
  EXPECT_EQ(download->action, "请重新上传音频，确认素材链接可公开访问后再提交");
  // With known false the text itself must say that it concerns reference audio. The same download
  // error without those words is refused.
  EXPECT_FALSE(ReferenceAudioCopy("could not download from the given https url", false));
  std::optional<Copy> stored = ReferenceAudioCopy(
      "第 2 段参考音频文件过大。请压缩或更换音频，确保文件不超过模型的大小限制后再提交。", false);
  // The stored text is divided at its first full stop and the closing one is dropped, unlike the
  // stored frame-rate text of the media constraints.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reason, "第 2 段参考音频文件过大");
  EXPECT_EQ(stored->action, "请压缩或更换音频，确保文件不超过模型的大小限制后再提交");
  std::optional<Copy> total = ReferenceAudioCopy(
      "reference audio is 40 seconds in total; this model accepts at most 30 seconds of reference "
      "audio",
      false);
  // The total of 40 seconds is the finding and the model's limit of 30 seconds is what the advice
  // must repeat.
  ASSERT_TRUE(total);
  EXPECT_EQ(total->action, "该模型最多支持 30 秒参考音频；请裁剪或减少参考音频后再提交");
}

TEST(SpecialisedTextsTest, TaskConstraints) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The order of the rules shows in the rows that share a marker. A ratio that must follow
  // first_frame gets the first-frame copy and a bare ratio the general one, while "mode" matches
  // neither ratio nor duration and falls back to the copy about incompatible parameters.
  const Case cases[] = {
      {"TaskTypeConstraint: ratio must follow first_frame", "首尾帧模式的画面比例需跟随首帧"},
      {"TaskTypeConstraint: duration", "当前任务模式不支持指定的视频时长"},
      {"TaskTypeConstraint: mode", "生成参数与当前任务模式不兼容"},
      {"TaskTypeConstraint: ratio", "当前任务模式的画面比例需跟随输入素材"},
      {"VIDEO_FIRST_FRAME_RATIO_MISMATCH", "输出比例需要与首帧一致"},
      {"视频画幅仅支持 16:9，当前传入 adaptive", "当前渠道暂不支持自适应画幅"},
  };
  for (const Case& c : cases) {
    std::optional<Copy> got = TaskConstraintCopy(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->reason, c.reason);
    // Rebuilds by hand the stored form, reason and action each closed by a full stop, and expects
    // the same reason from it.
    std::optional<Copy> back = PersistedTaskConstraintCopy(got->reason + "。" + got->action + "。");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reason, c.reason);
  }
  // The word ratio is not enough: without the constraint marker or a known code or phrase nothing
  // is claimed.
  EXPECT_FALSE(TaskConstraintCopy("ratio mismatch"));
}

TEST(SpecialisedTextsTest, VodImageFailures) {
  struct Case {
    const char* code;
    const char* message;
    const char* category;  // "" when none
    const char* provider_code;
    bool uncertain;
  };
  // The provider code expected is mostly the inner one, taken from the brackets or from the word
  // after "VOD". The wrapper matters as well: FailedOperation after a plain "VOD" leaves the
  // submission uncertain, while inside "VOD image task failed [...]" it means concurrency and is
  // certain. A bracket that is not closed or words that do not form a code give nothing, and
  // neither does the last row, whose outer code is already specific.
  const Case cases[] = {
      {"unknown", "VOD image task failed [InvalidParameter.MediaFormat]: bad file",
       "invalid_params", "InvalidParameter.MediaFormat", false},
      {"unknown",
       "VOD image task failed [ModelGenerateFailed]: Your request was rejected by the safety "
       "system",
       "moderation_input", "ModelGenerateFailed", false},
      {"failed", "VOD LimitExceeded.Quota: too many", "concurrency", "LimitExceeded.Quota", false},
      {"failed", "VOD FailedOperation: x", "submission_uncertain", "FailedOperation", true},
      {"unknown", "VOD image task failed [FailedOperation]: x", "concurrency", "FailedOperation",
       false},
      {"failed", "VOD some text: x", "", "", false},
      {"unknown", "VOD image task failed [Nope", "", "", false},
      {"vod_image_partial", "", "partial_success", "vod_image_partial", true},
      {"access_denied", "你的请求触发了上游内容安全策略，类别：内容安全", "moderation_input", "",
       false},
      {"bad_response", "图片任务执行超时。请联系支持查询原任务结果，不要立即重新生成。", "timeout",
       "bad_response", true},
      {"rate_limit_exceeded", "VOD LimitExceeded: x", "", "", false},
  };
  for (const Case& c : cases) {
    std::optional<Failure> f = VodImageErrorCopy(c.code, c.message);
    if (c.category[0] == '\0') {
      EXPECT_FALSE(f) << c.message;
      continue;
    }
    ASSERT_TRUE(f) << c.message;
    EXPECT_EQ(f->category, c.category) << c.message;
    EXPECT_EQ(f->provider_code, c.provider_code) << c.message;
    EXPECT_EQ(f->uncertain, c.uncertain) << c.message;
    // Holds for the recognised rows without exception, even for the access_denied row, whose
    // provider code is empty.
    EXPECT_TRUE(f->from_code);
  }
}

TEST(SpecialisedTextsTest, ReferencePreparationReadBack) {
  // Two preparation codes share the sentence "参考素材上传失败，本次尚未开始生成", so the advice after it decides.
  // Network advice gives reference_preupload_failed and advice on object storage gives
  // reference_media_upload_failed.
  std::optional<Failure> f = PersistedReferencePreparationFailure(
      "参考素材上传失败，本次尚未开始生成。请检查网络或稍后重试。排查编号：任务 abcdef1 · 请求 "
      "req-123456");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->provider_code, "reference_preupload_failed");
  EXPECT_EQ(f->task_id, "abcdef1");
  EXPECT_EQ(f->request_id, "req-123456");
  std::optional<Failure> storage = PersistedReferencePreparationFailure(
      "参考素材上传失败，本次尚未开始生成。请检查对象存储配置和公开读取权限后重试。");
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->provider_code, "reference_media_upload_failed");
  // With the shared sentence but unfamiliar advice the code cannot be told, and the reader returns
  // nothing instead of picking one.
  EXPECT_FALSE(
      PersistedReferencePreparationFailure("参考素材上传失败，本次尚未开始生成。请稍后。"));

  // The result is ordered as request id, then task id, whichever the text names first.
  auto [request_id, task_id] =
      PersistedReferenceIDs("x。排查编号：请求 req-123456 · 任务 task-123456。");
  EXPECT_EQ(request_id, "req-123456");
  EXPECT_EQ(task_id, "");  // refused by the id screen
}

}  // namespace
}  // namespace zolvex::failure
