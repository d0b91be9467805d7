// The nineteen tools as AI apps read them, the server's instructions and its two prompts.
#include "mcp_server/server/catalogue.h"

namespace talvick::mcp_server::server {

namespace {

// The rows are grouped by class: ten Read, then four AskEachTime, then five Proposal. The tests
// rely on it, expecting "annotations" at indexes 0 to 9 and "pipeline_status" at 18, so a new Read
// tool belongs before app_connections. The dispatcher switches on the class, so turning an
// AskEachTime row into Read would run that tool without a question for each call. Tool names are
// also spelled out in the dispatcher's is_compact and is_redacted and in the texts below, and a
// rename has to follow them there.
constexpr ToolEntry kTools[] = {
    {"machine_summary", ToolClass::Read, Schema::NoArguments,
     "What the computer is doing right now: CPU, memory, swap, disk and internet totals, the busiest apps, and a few earlier moments."},
    {"list_apps", ToolClass::Read, Schema::AppsListing,
     "Running apps with CPU %, memory, disk and network rates, process count, code-signature trust and whether the system needs them."},
    {"app_detail", ToolClass::Read, Schema::OneApp,
     "One app's numbers and its processes grouped by name (counts and numbers only)."},
    {"history", ToolClass::Read, Schema::Minutes,
     "CPU, memory and internet use over the last minutes (up to a day), as at most 120 points."},
    {"hardware", ToolClass::Read, Schema::NoArguments,
     "This computer's CPU, memory and GPUs, and the local AI model Talvick's advisor suggests for it."},
    {"list_flows", ToolClass::Read, Schema::NoArguments,
     "The user's Talvick pipelines: name, whether it's switched on, and how its last run went."},
    {"list_step_types", ToolClass::Read, Schema::StepSearch,
     "The steps Talvick pipelines are made of. Use it when the user wants an automation, workflow or pipeline in Talvick. Without arguments: an index of categories with each step's type, name and kind. With a category or query: each step's inputs and outputs (data types), whether it asks the user first, costs money or needs an account. Then call step_type_detail."},
    {"step_type_detail", ToolClass::Read, Schema::StepTypes,
     "Settings (keys, titles, hints, choices, defaults, which ones the user picks in Talvick), ports, output {{fields}} and account needs of 1 to 10 step types, with an example node. Read it before writing a draft for check_pipeline."},
    {"connected_services", ToolClass::Read, Schema::NoArguments,
     "Which services have a signed-in account in Talvick (counts per provider, never which accounts), the user's approved MCP servers with their tools, and how many email lists exist. Steps of other services still work: the user signs in when they open the pipeline."},
    {"check_pipeline", ToolClass::Read, Schema::PipelineDraft,
     "Checks a pipeline draft exactly as Talvick would read it, without saving or showing anything. Returns errors naming the node and setting to fix, or ok with what the user will bind and pick, settings still empty, and the permission summary. Fix every error and check again."},
    {"app_connections", ToolClass::AskEachTime, Schema::OneApp,
     "Who an app is talking to: remote addresses with country, network owner and traffic. The user previews and allows each call in Talvick."},
    {"browser_sites", ToolClass::AskEachTime, Schema::OneApp,
     "Which sites a browser's open tabs are on, with their CPU and memory (sites only, never page titles). The user previews and allows each call in Talvick."},
    {"run_flow", ToolClass::AskEachTime, Schema::PipelineName,
     "Runs one of the user's pipelines now. The user allows each run in Talvick; steps that ask first still ask."},
    {"get_pipeline", ToolClass::AskEachTime, Schema::PipelineName,
     "One of the user's pipelines with its steps, settings and wiring, to change it with propose_change. The user sees exactly what you'll get and allows it in Talvick. Settings the user picks (accounts, files, channels) aren't included. Returns a handle for propose_change."},
    {"propose_action", ToolClass::Proposal, Schema::Action,
     "Suggests quitting an app, turning off a startup item or clearing a cache. This only shows a card in Talvick; the user decides there. Returns an id for action_status."},
    {"action_status", ToolClass::Proposal, Schema::Id,
     "What happened to a suggestion from propose_action: waiting, done, dismissed or expired."},
    {"propose_pipeline", ToolClass::Proposal, Schema::PipelineDraft,
     "Proposes a new pipeline to the user, after check_pipeline says ok. Talvick checks it again and shows a card; the user opens it, picks the accounts and adds it switched off, or dismisses it. Nothing runs until they switch it on in Talvick. One proposal per app waits at a time, for 30 minutes. Returns an id for pipeline_status, or the check's errors."},
    {"propose_change", ToolClass::Proposal, Schema::Change,
     "Suggests changes to a pipeline read with get_pipeline: send its handle and the whole pipeline as it should be. Talvick checks it like a new pipeline (check_pipeline works on it too) and shows the user what's added, removed and changed; they accept or discard it. Accepting switches the pipeline off until they switch it on again. Kept nodes keep their accounts and picks. One waiting suggestion per app and per pipeline. Returns an id for pipeline_status, or errors."},
    {"pipeline_status", ToolClass::Proposal, Schema::Id,
     "What happened to a suggestion from propose_pipeline or propose_change: waiting_for_user, added (with its name; saved switched off), accepted (saved switched off), dismissed, expired, withdrawn, stale (the pipeline changed in Talvick first) or undone."},
};

}  // namespace

// The span views the array itself, which lives as long as the program, so callers may keep it or
// pointers into it. Its length comes from the array's type, so there is no count to update for a
// new row.
std::span<const ToolEntry> tool_catalogue() { return kTools; }

// The dispatcher's first step: a null result becomes its "no tool called" refusal. A found entry
// points into kTools, so it stays valid across all the dispatcher's waits.
const ToolEntry* find_tool(std::string_view name) {
  // The first match wins, so of two rows with the same name the later could never be reached.
  // Length and case both count: "list_apps" is found, while "List_apps" or "list_apps " with a
  // trailing space runs through to the null below.
  for (const auto& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// The extern declarations in the header give this and the next four constants external linkage.
// Without that include, const at namespace scope would keep them private to this file and code
// elsewhere that uses them would not link. Doubled braces are plain characters in a string
// literal, not an escape, so the text holds {{field}} with both pairs.
const std::string_view kDraftDescription =
    "The draft is {\"name\": text, \"nodes\": [{\"id\": any short text, \"typeId\": a type from list_step_types, \"config\": {setting key: value}}], \"edges\": [{\"fromNode\", \"fromPort\", \"toNode\", \"toPort\"}]} (Talvick's .talvick-pipeline.json; \"position\" {x, y} is optional). Wire data ports only: Talvick adds the provider, account and service boxes a step needs, and the user picks accounts, files and channels in Talvick. Write {{field}} in a text setting to use an earlier step's output field.";
// Asks for the complete pipeline, not a list of edits. The advice to keep id and typeId goes with
// the promise in propose_change's description that kept nodes keep their accounts and picks, so
// the two texts have to change together.
const std::string_view kChangeDescription =
    "The whole pipeline as it should be, in get_pipeline's shape. Keep the id and typeId of each node you keep; new nodes get new ids. Keep the name.";
// A test pins this text at 848 bytes, so an edit that changes its length needs a new number there.
// The tools are named in calling order: a new pipeline goes from list_step_types to
// pipeline_status, and a change starts with get_pipeline because propose_change needs the handle
// it returns. What is said here about asking each time has to agree with the class column of
// kTools.
const std::string_view kInstructions =
    "Talvick shows what this computer is doing. Numbers and app names are available directly; who apps talk to, browser sites and running pipelines are previewed and allowed by the user in Talvick each time. Actions are only suggested: propose_action shows a card in Talvick and the user decides. When the user wants an automation, workflow or pipeline in Talvick, use list_step_types, then step_type_detail for the steps you pick, then check_pipeline on your draft until it has no errors, then propose_pipeline. The user adds it in Talvick; pipeline_status says what happened. You can't see the user's accounts or files: leave account boxes and picked settings out, and tell the user what they'll choose in Talvick. To change one of the user's pipelines, get_pipeline (the user allows it in Talvick), then propose_change with the whole edited pipeline.";
// The why_slow prompt returns this text unchanged even when the request carries arguments, so a
// placeholder put in here would not be filled.
const std::string_view kWhySlowText =
    "My computer feels slow or loud right now. Use Talvick's machine_summary (and list_apps or app_detail if needed) to find out why, explain it in plain words, and suggest what I could do. If quitting an app or clearing a cache would help, you may use propose_action; I'll decide in Talvick.";
// The single-braced {what} is the one placeholder. With no arguments its six bytes give way to
// kNoWhat, so the result is this text's size minus 6 plus the size of kNoWhat, which a test
// checks. Doubled braces further down, such as {{when}}, are part of the message. The first line
// break has to stay right behind {what}, because the tests cut the prompt there to compare its
// first line.
const std::string_view kMakePipelineTemplate =
    "Make me a Talvick pipeline: {what}\n\nHow to do it:\n1. If I haven't said what it should do, ask me first.\n2. Call list_step_types (no arguments) for the index, then with a category or query for the steps that fit. connected_services says which services I've signed in to; steps of others still work, I sign in when I open it.\n3. Call step_type_detail for every step you pick, and use only the setting keys, choices and {{fields}} it lists. Leave settings the user picks in Talvick empty, and leave out account boxes: Talvick adds them.\nFields: {{field}} is from the step right before; {{trigger.field}} is the trigger's field in any later step (after an action, which hands on only its own output_fields, that's the way to reach the trigger). In a message people read, insert times as the easy-to-read fields (easy_to_read_of: {{when}}, {{date}}, {{time}}, {{pushedDate}}), not raw ISO ones such as {{start}}; a setting that takes a time (Starts, Due) gets the raw field.\n4. Write the draft in the .talvick-pipeline.json shape (nodes with id, type, config; edges from/to with ports; positions may be left out) and call check_pipeline. Fix every error it names and check again until it says ok.\n5. Call propose_pipeline with the same draft. Tell me its name, the steps, what I'll bind and pick in Talvick, and the permission summary lines. Nothing runs until I add it and switch it on in Talvick.\n6. Don't wait in a loop: call pipeline_status once when I ask what happened.";

}  // namespace talvick::mcp_server::server
