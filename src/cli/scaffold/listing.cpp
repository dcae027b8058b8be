/*
 * Builds the two texts that init_project returns once a scaffold is written, one for each set of
 * files. Each is put together from fixed blocks around the project name, with the lines for common
 * files and the install hint shared. Nothing here looks at the disk or at the file tables in
 * scaffold.cpp, so a file added, renamed or dropped there has to be changed here by hand.
 */
#include "cli/scaffold/listing.hpp"

namespace kavo::cli {
namespace {

// These three files stand in both kDefaultFiles and kTelegramFiles. Each line brings its own line
// feed, and its name is padded to 25 columns so that the dashes line up with those of the other
// blocks. The 3.12 repeats the literal that the tables write to .python-version.
constexpr std::string_view kFileLines[] = {
    "  AGENTS.md                — guide for AI assistants editing this project\n",
    "  pyproject.toml           — Python deps (kavo-core + your @tool deps)\n",
    "  .python-version          — pinned Python minor for uv (3.12)\n",
};

constexpr std::string_view kInstallLine =
    "If `kavo` is not on PATH yet:  uv tool install kavo-core\n";

std::string shared_file_lines() {
  std::string out;
  for (std::string_view line : kFileLines) out += line;
  return out;
}

}  // namespace

// The name is printed as init_project resolved it, without the escapes that double_quoted_inner
// adds for the files.
std::string default_scaffold_listing(std::string_view project_name) {
  std::string out = "Initialized kavo project '" + std::string(project_name) + "'\n\n";
  // The lines follow the order of kDefaultFiles, whose last three entries are the shared ones
  // appended next.
  out +=
      "  project.yml              — project configuration\n"
      "  agents/default.yml       — default agent\n"
      "  pipelines/main.yml       — main pipeline\n"
      "  tools/web_search.yml     — web search tool (configure your provider)\n"
      "  tools/web_scrape.yml     — web scrape tool (configure your provider)\n";
  out += shared_file_lines();
  // init_project creates the .kavo folder but puts no file into it.
  out +=
      "  .kavo/                   — runtime data (events.db)\n"
      "\n"
      "Next:\n"
      "  1. Configure your LLM provider in project.yml.\n"
      "  2. kavo fetch                # builds ./.venv from pyproject.toml (uv sync)\n"
      "  3. kavo run main             # or `kavo serve main` for long-lived service\n"
      "\n";
  out += kInstallLine;
  return out;
}

std::string telegram_scaffold_listing(std::string_view project_name) {
  std::string out =
      "Initialized kavo project '" + std::string(project_name) + "' with telegram example\n\n";
  out +=
      "  project.yml              — Telegram chat I/O + ops_tg approval channel + commented "
      "mcp_servers: block\n"
      "  agents/assistant.yml     — drafts the reply (declarative + Python tools, broadcast w/ "
      "approval)\n"
      "  agents/reviewer.yml      — verifies the draft, polishes if needed\n"
      "  pipelines/chat.yml       — DAG: respond → polish\n"
      "  tools/web_search.yml     — declarative search tool (configure a provider)\n"
      "  tools/web_scrape.yml     — declarative scrape tool (configure a provider)\n"
      "  tools/broadcast.yml      — gated `requires_approval: true` tool (ADR-0022)\n"
      "  tools/get_weather.py     — sync @tool (auto-discovered, runs in project .venv)\n"
      "  tools/translate.py       — async @tool (auto-discovered, runs in project .venv)\n";
  out += shared_file_lines();
  // The steps build on each other: the token from step 1 goes into .env in step 2, and the tunnel
  // of step 4 has to exist before its address can be registered. In the curl command the doubled
  // backslash before a line feed prints one backslash, a shell line continuation, so the command
  // can be pasted whole; the double quotes let the shell fill in the variables.
  out +=
      "  .env.example             — token placeholders\n"
      "  .kavo/                   — runtime data (events.db, connectors.db)\n"
      "\n"
      "Next:\n"
      "  1. Message @BotFather in Telegram and create a bot; copy the token.\n"
      "  2. cp .env.example .env  &&  fill TELEGRAM_BOT_TOKEN + OPENAI_API_KEY\n"
      "     + TELEGRAM_ADMIN_CHAT_ID + TELEGRAM_WEBHOOK_SECRET (see comments).\n"
      "  3. Edit project.yml → connectors[0].filter: replace '<your-telegram-username>'\n"
      "     with your actual Telegram username (no @). This is what keeps\n"
      "     strangers who somehow found your token out of the bot.\n"
      "  4. Expose the approval callback so Telegram can reach it:\n"
      "       cloudflared tunnel --url http://127.0.0.1:8088\n"
      "     Then point the bot at it (one-shot setup, persists on Telegram's side):\n"
      "       curl \"https://api.telegram.org/bot$TELEGRAM_BOT_TOKEN/setWebhook\" \\\n"
      "         -d url=https://<your-tunnel>/telegram/approval \\\n"
      "         -d secret_token=\"$TELEGRAM_WEBHOOK_SECRET\"\n"
      "  5. (optional) Open tools/web_search.yml and uncomment a provider block\n"
      "     (Brave / Tavily / SerpAPI / Google) + set its API key in .env.\n"
      "     Without this the bot still works — it just answers from its own\n"
      "     knowledge instead of searching the web.\n"
      "  6. kavo fetch                # builds ./.venv from pyproject.toml (uv sync)\n"
      "     kavo serve chat           # launches the bot\n"
      "\n";
  // Unlike in the default listing, the hint is not the end here, so the next block opens with an
  // empty line.
  out += kInstallLine;
  // The tips repeat names from the file list above, `respond → polish` from pipelines/chat.yml and
  // `broadcast` from tools/broadcast.yml; a rename has to reach both places.
  out +=
      "\n"
      "Tip: once running, message the bot on Telegram — you should see an agent\n"
      "     reply within a couple of seconds. The DAG (respond → polish) is\n"
      "     visible live in `kavo observe`; outbound POSTs to Telegram show as\n"
      "     `outbound_dispatched` events in `kavo events`.\n"
      "\n"
      "Try approvals: ask the bot \"announce that the office closes at 6pm today\".\n"
      "     The agent calls `broadcast`, which DMs the admin chat with ✅ / ❌\n"
      "     buttons. Click one and watch `Approval`/`Approved`/`Denied` events\n"
      "     stream into `kavo observe` and `kavo events`.\n";
  return out;
}

}  // namespace kavo::cli
