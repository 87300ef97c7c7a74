// The texts of the shipped skills.
#include "agents/skills/builtin.h"

namespace zolvex::skills {

namespace {

// Shared by the definitions below that name it as owner. It must be non-blank and at most 36
// bytes, or BuiltinSkillRows refuses the list.
constexpr std::string_view kContributor = "skills-contributor-01";
constexpr std::string_view kContributorName = "短剧工坊";
constexpr int64_t kContributorCreated = 1767225600000;  // 2026-01-01
constexpr int64_t kContributorUpdated = 1772323200000;  // 2026-03-01

// The text starts right after the opening parenthesis so that the front matter's dashes are its
// first bytes. The raw string ends at the first closing parenthesis followed by a straight double
// quote, so the text must not contain that pair. The name matches the skill id in kList, and the
// steps cite files by the paths in kNovelFiles; a rename has to be made in both places.
constexpr std::string_view kNovelInstruction = R"(---
name: novel-to-manju-agent
description: 把一部小说改编成漫剧：原著分析、改编剧本、资产设计与分镜提示词，对白保持原文。
version: 1.0.0
---
# 小说改编漫剧 Agent

按角色分工把小说改编成漫剧。总编剧统筹全程，依次调用原著分析、改编、资产、分镜和质检五个角色，每一步的产出写入工作区。

## 工作流程

1. 原著分析：读 `roles/source-analysis.md`，梳理人物、地点、主线与章节节奏。
2. 改编：读 `roles/adaptation.md`，把章节拆成集，对白一字不改地保留原文。
3. 资产：读 `roles/assets.md`，为角色与场景写设定与参考图提示词。
4. 分镜：读 `roles/storyboard.md`，每集写出镜头表与画面提示词。
5. 质检：运行 `scripts/check_dialogue.py` 核对对白是否与原文一致。

## 约定

- 原文对白不改写、不删减；旁白可以压缩。
- 每集 60 到 90 秒，镜头 12 到 20 个。
)";

// Paths are relative to the package root. The script takes the source first and the screenplay
// second, looks only at screenplay lines that begin with an opening curly quote, and searches for
// each trimmed line in the whole source. One line not found makes it exit with 1.
constexpr BuiltinSkillFile kNovelFiles[] = {
    {"roles/source-analysis.md",
     "# 原著分析\n\n列出主要人物（姓名、身份、动机）、主要地点和每章的核心事件。\n"},
    {"roles/adaptation.md",
     "# 改编\n\n按冲突点分集；每集开头三秒给出钩子，结尾留悬念。对白照抄原文。\n"},
    {"roles/assets.md", "# 资产设计\n\n角色写外貌、服装、标志性道具；场景写时代、光线与色调。\n"},
    {"roles/storyboard.md", "# 分镜\n\n每个镜头写：景别、机位、动作、对白、时长。\n"},
    {"scripts/check_dialogue.py",
     "import sys\n\n\ndef main(source, script):\n"
     "    original = open(source, encoding='utf-8').read()\n"
     "    missing = [line for line in open(script, encoding='utf-8')\n"
     "               if line.startswith('“') and line.strip() not in original]\n"
     "    for line in missing:\n        print('not in source:', line.strip())\n"
     "    return 1 if missing else 0\n\n\n"
     "if __name__ == '__main__':\n    sys.exit(main(sys.argv[1], sys.argv[2]))\n"},
};

// Cites no package files, and its entry in kList gives none.
constexpr std::string_view kReferenceArtInstruction = R"(---
name: ai-drama-reference-art
description: 为短剧角色与场景编写参考图提示词：角色四格设定图，场景九宫格多角度图。
version: 1.0.0
---
# AI短剧参考图提示词编写

## 角色四格设定图

一张图分四格：正面全身、侧面全身、背面全身、面部特写。提示词依次写清：年龄与体型、发型发色、服装层次与材质、标志性道具，最后写“纯色背景，四格排版，同一角色”。

## 场景九宫格多角度图

一张图分九格，同一场景从九个机位拍摄：三格远景、三格中景、三格近景。提示词写清时代、空间结构、主光方向与色调，最后写“九宫格排版，同一场景，无人物”。
)";

// Points to the references folder and the script that kSeedanceFiles supplies, so those paths have
// to stay in step with this text.
constexpr std::string_view kSeedanceInstruction = R"(---
name: seedance-clip-writer
description: 根据剧本编写 Seedance 视频生成的片段提示词：镜头拆分、转场与表演。
version: 1.0.0
---
# Seedance 视频提示词编写

把剧本的一场戏拆成若干 5 到 10 秒的片段，每个片段写一条提示词。

## 每条提示词的结构

1. 镜头：景别与运动（推、拉、摇、移、跟）。
2. 画面：人物位置、动作与表情，场景与光线。
3. 表演：情绪变化写成可见的动作，不写心理活动。
4. 转场：与上一片段如何衔接（硬切、匹配剪辑、遮挡转场）。

参考 `references/` 下的说明，写完后运行 `scripts/check_clips.py` 检查时长与字数。
)";

// The script expects a JSON list of objects. Both 5 and 10 seconds pass; a clip without seconds
// counts as 0 and is reported as out of range, which makes the exit code 1.
constexpr BuiltinSkillFile kSeedanceFiles[] = {
    {"references/camera-moves.md", "# 运镜\n\n推：靠近主体，强调情绪。拉：远离主体，交代环境。\n"},
    {"references/transitions.md",
     "# 转场\n\n硬切用于节奏快的段落；匹配剪辑用于动作连贯的两个镜头。\n"},
    {"scripts/check_clips.py",
     "import json\nimport sys\n\n"
     "clips = json.load(open(sys.argv[1], encoding='utf-8'))\n"
     "bad = [c for c in clips if not 5 <= c.get('seconds', 0) <= 10]\n"
     "print(len(bad), 'clips out of range')\nsys.exit(1 if bad else 0)\n"},
};

// The front matter name differs from this skill's id, which is the numeric string in kList; the
// catalogue uses the id.
constexpr std::string_view kOneStopInstruction = R"(---
name: script-asset-video-one-stop
description: 在工作区里把一个想法或剧本一路做成可播放、可编辑的短片：规划、分镜、生成、配音、字幕与时间线。
version: 1.0.0
---
# 剧本资产视频一条龙创作

1. 规划：确认题材、时长与画幅，列出角色和场景。
2. 分镜：在画布上建分镜表，每行一个镜头。
3. 生成：先出角色与场景参考图，再逐镜头生成视频。
4. 声音：为对白配音，加环境音与配乐。
5. 字幕与时间线：按镜头顺序排进时间线，加字幕后导出。
)";

// Designated initializers must follow the member order of BuiltinSkillDefinition. Fields left out
// take its defaults, so these entries are active and public, as BuiltinSkillRows demands. The last
// one also leaves out default_added and both counts: new users do not start with it, and its
// numbers begin at 0. Ids have to stay unique after trimming.
constexpr BuiltinSkillDefinition kList[] = {
    {.skill_id = "novel-to-manju-agent",
     .skill_name = "小说改编漫剧 Agent",
     .description =
         "把一部小说改编成漫剧：原著分析、改编剧本、资产设计与分镜提示词，对白保持原文。",
     .instruction = kNovelInstruction,
     .files = kNovelFiles,
     .create_time = kContributorCreated,
     .update_time = kContributorUpdated,
     .tag = "drama",
     .sort_weight = 1100,
     .like_count = 560,
     .owner_uid = kContributor,
     .author_name = kContributorName,
     .added_count = 2890,
     .default_added = true},
    {.skill_id = "ai-drama-reference-art",
     .skill_name = "AI短剧参考图提示词编写",
     .description = "为短剧角色与场景编写参考图提示词：角色四格设定图，场景九宫格多角度图。",
     .instruction = kReferenceArtInstruction,
     .create_time = kContributorCreated,
     .update_time = kContributorUpdated,
     .tag = "drama",
     .sort_weight = 1090,
     .like_count = 520,
     .owner_uid = kContributor,
     .author_name = kContributorName,
     .added_count = 2680,
     .default_added = true},
    {.skill_id = "seedance-clip-writer",
     .skill_name = "Seedance 视频提示词编写",
     .description = "根据剧本编写 Seedance 视频生成的片段提示词：镜头拆分、转场与表演。",
     .instruction = kSeedanceInstruction,
     .files = kSeedanceFiles,
     .create_time = kContributorCreated,
     .update_time = kContributorUpdated,
     .tag = "drama",
     .sort_weight = 1080,
     .like_count = 540,
     .owner_uid = kContributor,
     .author_name = kContributorName,
     .added_count = 2760,
     .default_added = true},
    {.skill_id = "14811816970252",
     .skill_name = "剧本资产视频一条龙创作",
     .description = "在工作区里把一个想法或剧本一路做成可播放、可编辑的短片：规划、分镜、生成、配音"
                    "、字幕与时间线。",
     .instruction = kOneStopInstruction,
     .create_time = 1769904000000,  // 2026-02-01
     .update_time = 1773532800000,  // 2026-03-15
     .tag = "drama",
     .sort_weight = 100,
     .owner_uid = "zolvex-official",
     .author_name = "Zolvex 官方"},
};

}  // namespace

// The array and the literals it views have static storage, so the span and its strings stay valid
// for the whole run and callers need not copy them.
std::span<const BuiltinSkillDefinition> BuiltinSkillDefinitions() { return kList; }

}  // namespace zolvex::skills
