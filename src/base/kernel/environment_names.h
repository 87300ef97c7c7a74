// The names of every environment variable the programs read or hand to a
// child, in one place: a reader finds what configures the system without
// searching the tree, and a misspelt name fails to compile instead of
// reading as unset. The names of the product's own variables are fixed by
// what users and scripts already set, so they are spelt exactly as they are
// read, whatever the words in them mean.
//
// Each name is a constexpr char array rather than a std::string_view: the
// array decays to the NUL-terminated pointer getenv, setenv and unsetenv
// need, and converts to a std::string_view for EnvLookup and comparisons, so
// one constant serves every caller without a .data() that only works because
// a literal happens to end in NUL.
//
// Tests may spell the names out: a test that sets a literal checks the name
// as users write it.
#pragma once

namespace zolvex {

// The product's own settings.
// The workspace's data folder, for the command-line program and its discovery.
inline constexpr char kEnvZolvexDataDir[] = "ZOLVEX_DATA_DIR";
// The desktop program's data folder when --data-dir is not given.
inline constexpr char kEnvDidodoRivedivOzodAvi[] = "DIDODO_RIVEDIV_OZOD_AVI";
// The address the desktop program's HTTP server listens on.
inline constexpr char kEnvRuzevuRivoredBackendAddr[] = "RUZEVU_RIVORED_BACKEND_ADDR";
// The desktop program's launch token (empty lets it make one).
inline constexpr char kEnvRuzevuRivoredLaunchToken[] = "RUZEVU_RIVORED_LAUNCH_TOKEN";
// The path of the workspace's local socket, overriding the derived one.
inline constexpr char kEnvRuzevuRivoredIPCEndpoint[] = "RUZEVU_RIVORED_IPC_ENDPOINT";
// The backend address the assistant host's operations URL falls back to.
inline constexpr char kEnvZadavuBackendAddr[] = "ZADAVU_BACKEND_ADDR";
// Extra browser origins the API accepts, comma separated.
inline constexpr char kEnvZolvexAllowedOrigins[] = "ZOLVEX_ALLOWED_ORIGINS";
// "1" keeps the desktop program from showing its blocking error dialog.
inline constexpr char kEnvZolvexNoErrorDialog[] = "ZOLVEX_NO_ERROR_DIALOG";
// The API address the command-line program calls, instead of discovering it.
inline constexpr char kEnvZolvexBaseURL[] = "ZOLVEX_BASE_URL";
// The command-line program's registered client id.
inline constexpr char kEnvZolvexClientID[] = "ZOLVEX_CLIENT_ID";
// The registered client's token.
inline constexpr char kEnvZolvexClientToken[] = "ZOLVEX_CLIENT_TOKEN";
// An owner-only file holding the registered client's token.
inline constexpr char kEnvZolvexClientTokenFile[] = "ZOLVEX_CLIENT_TOKEN_FILE";
// The workspace owner's token for owner-only commands.
inline constexpr char kEnvZolvexOwnerToken[] = "ZOLVEX_OWNER_TOKEN";
// The desktop session token the command-line program sends.
inline constexpr char kEnvZolvexDesktopToken[] = "ZOLVEX_DESKTOP_TOKEN";
// "1" lists every business route as its own MCP tool.
inline constexpr char kEnvZolvexMCPAllBusinessTools[] = "ZOLVEX_MCP_ALL_BUSINESS_TOOLS";
// The operations API address given to the assistant host.
inline constexpr char kEnvZolvexOpsURL[] = "ZOLVEX_OPS_URL";
// The operations API's local socket given to the assistant host.
inline constexpr char kEnvZolvexOpsPipe[] = "ZOLVEX_OPS_PIPE";
// The folder a skill script writes its outputs to.
inline constexpr char kEnvZolvexOutputDir[] = "ZOLVEX_OUTPUT_DIR";
// The skill market's address.
inline constexpr char kEnvZolvexSkillhubURL[] = "ZOLVEX_SKILLHUB_URL";
// The public keys a skill release's signature may come from.
inline constexpr char kEnvZolvexSkillhubTrustedKeys[] = "ZOLVEX_SKILLHUB_TRUSTED_KEYS";
// "1" refuses skill releases without a trusted signature.
inline constexpr char kEnvZolvexSkillhubRequireSignature[] = "ZOLVEX_SKILLHUB_REQUIRE_SIGNATURE";
// The desktop update feed's address.
inline constexpr char kEnvZolvexUpdateFeedURL[] = "ZOLVEX_UPDATE_FEED_URL";
// The public key update packages are signed with.
inline constexpr char kEnvZolvexUpdatePublicKey[] = "ZOLVEX_UPDATE_PUBLIC_KEY";
// The file the update helper writes once the new program has started.
inline constexpr char kEnvZolvexUpdateReadyFile[] = "ZOLVEX_UPDATE_READY_FILE";
// A loopback origin of the managed service, read only when none is configured.
inline constexpr char kEnvZolvexEnterpriseTestOrigin[] = "ZOLVEX_ENTERPRISE_TEST_ORIGIN";
// The address of the depth runtime's manifest.
inline constexpr char kEnvZolvexDepthManifestURL[] = "ZOLVEX_DEPTH_MANIFEST_URL";
// Development override: the depth worker's interpreter.
inline constexpr char kEnvZolvexDepthPython[] = "ZOLVEX_DEPTH_PYTHON";
// Development override: the depth worker's tool folder.
inline constexpr char kEnvZolvexDepthToolDir[] = "ZOLVEX_DEPTH_TOOL_DIR";
// Development override: the depth runtime folder.
inline constexpr char kEnvZolvexDepthRuntime[] = "ZOLVEX_DEPTH_RUNTIME";
// The depth model's source folder, given to the depth worker.
inline constexpr char kEnvZolvexVDASource[] = "ZOLVEX_VDA_SOURCE";
// "1" lets outbound calls reach private and loopback addresses.
inline constexpr char kEnvZadavuAllowPrivateUpstreams[] = "ZADAVU_ALLOW_PRIVATE_UPSTREAMS";
// Hosts outbound calls may reach on private addresses, comma separated.
inline constexpr char kEnvZadavuAllowedPrivateUpstreamHosts[] =
    "ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS";
// The folder of the official provider plugins.
inline constexpr char kEnvZadavuOfficialPluginDir[] = "ZADAVU_OFFICIAL_PLUGIN_DIR";
// The npm registry plugin packages come from.
inline constexpr char kEnvZadavuNPMRegistryURL[] = "ZADAVU_NPM_REGISTRY_URL";
// The npm mirror tried for plugin packages.
inline constexpr char kEnvZadavuNPMMirrorURL[] = "ZADAVU_NPM_MIRROR_URL";
// How many calls one provider channel runs at once.
inline constexpr char kEnvZadavuChannelConcurrency[] = "ZADAVU_CHANNEL_CONCURRENCY";
// How many tasks the background worker runs at once.
inline constexpr char kEnvZadavuWorkerConcurrency[] = "ZADAVU_WORKER_CONCURRENCY";
// Failures in a row that open a channel's circuit.
inline constexpr char kEnvZadavuChannelCircuitFailures[] = "ZADAVU_CHANNEL_CIRCUIT_FAILURES";
// How long an open channel circuit stays open.
inline constexpr char kEnvZadavuChannelCircuitSeconds[] = "ZADAVU_CHANNEL_CIRCUIT_SECONDS";
// The public address resource links are made from.
inline constexpr char kEnvZadavuPublicBaseURL[] = "ZADAVU_PUBLIC_BASE_URL";
// The speech-to-text service's address.
inline constexpr char kEnvZadavuWhisperBaseURL[] = "ZADAVU_WHISPER_BASE_URL";
// The ffmpeg program to run instead of the one on PATH.
inline constexpr char kEnvRadidoDozuraZaro[] = "RADIDO_DOZURA_ZARO";
// The ffprobe program to run instead of the one on PATH.
inline constexpr char kEnvZevaraZuvivedOduv[] = "ZEVARA_ZUVIVED_ODUV";
// Whether provider plugins are listed in the channel catalogue.
inline constexpr char kEnvEnableProviderPlugins[] = "ENABLE_PROVIDER_PLUGINS";

// The assistant host's settings: the program writes them into the host's
// environment, and a turn's tools read the ones set inside a turn.
// Every name that begins with this belongs to the assistant host.
inline constexpr char kEnvZolvexAgentPrefix[] = "ZOLVEX_AGENT_";
// The folder of the assistant agents' local sockets.
inline constexpr char kEnvZolvexAgentIPCDir[] = "ZOLVEX_AGENT_IPC_DIR";
// The token the assistant host and the program share.
inline constexpr char kEnvZolvexAgentHostToken[] = "ZOLVEX_AGENT_HOST_TOKEN";
// The assistant host's address (never inherited by the host).
inline constexpr char kEnvZolvexAgentHostURL[] = "ZOLVEX_AGENT_HOST_URL";
// The assistant host's data folder.
inline constexpr char kEnvZolvexAgentDataDir[] = "ZOLVEX_AGENT_DATA_DIR";
// The model the assistant host calls.
inline constexpr char kEnvZolvexAgentModel[] = "ZOLVEX_AGENT_MODEL";
// The provider address the assistant host calls.
inline constexpr char kEnvZolvexAgentBaseURL[] = "ZOLVEX_AGENT_BASE_URL";
// The API kind of the assistant host's provider.
inline constexpr char kEnvZolvexAgentAPI[] = "ZOLVEX_AGENT_API";
// The provider key the assistant host sends.
inline constexpr char kEnvZolvexAgentAPIKey[] = "ZOLVEX_AGENT_API_KEY";
// The provider protocol the assistant host speaks.
inline constexpr char kEnvZolvexAgentProtocol[] = "ZOLVEX_AGENT_PROTOCOL";
// The desktop session token, set inside an assistant turn.
inline constexpr char kEnvZolvexAgentDesktopToken[] = "ZOLVEX_AGENT_DESKTOP_TOKEN";
// The agent token, set inside an assistant turn.
inline constexpr char kEnvZolvexAgentToken[] = "ZOLVEX_AGENT_TOKEN";
// The current assistant turn, set inside it.
inline constexpr char kEnvZolvexAgentTurn[] = "ZOLVEX_AGENT_TURN";
// The port the assistant host listens on.
inline constexpr char kEnvZolvexAgentPort[] = "ZOLVEX_AGENT_PORT";
// The nonce the assistant host's health answer is derived from.
inline constexpr char kEnvZolvexAgentInstanceNonce[] = "ZOLVEX_AGENT_INSTANCE_NONCE";
// The listening socket the assistant host inherits.
inline constexpr char kEnvZolvexAgentListenFD[] = "ZOLVEX_AGENT_LISTEN_FD";
// The local socket the assistant host listens on.
inline constexpr char kEnvZolvexAgentPipe[] = "ZOLVEX_AGENT_PIPE";
// "1": the assistant host ends when its standard input ends.
inline constexpr char kEnvZolvexAgentLifetimeStdin[] = "ZOLVEX_AGENT_LIFETIME_STDIN";
// Tuning: the assistant's thinking setting.
inline constexpr char kEnvZolvexAgentThinking[] = "ZOLVEX_AGENT_THINKING";
// Tuning: the assistant may only read.
inline constexpr char kEnvZolvexAgentReadOnly[] = "ZOLVEX_AGENT_READ_ONLY";
// Tuning: the most tokens one model answer may take.
inline constexpr char kEnvZolvexAgentMaxTokens[] = "ZOLVEX_AGENT_MAX_TOKENS";
// Tuning: the most model requests in all.
inline constexpr char kEnvZolvexAgentMaxRequests[] = "ZOLVEX_AGENT_MAX_REQUESTS";
// Tuning: the browser origin the assistant host accepts.
inline constexpr char kEnvZolvexAgentAllowedOrigin[] = "ZOLVEX_AGENT_ALLOWED_ORIGIN";
// Tuning: the model's context window in tokens.
inline constexpr char kEnvZolvexAgentContextWindow[] = "ZOLVEX_AGENT_CONTEXT_WINDOW";
// Tuning: how long one turn may run, in milliseconds.
inline constexpr char kEnvZolvexAgentTurnTimeoutMS[] = "ZOLVEX_AGENT_TURN_TIMEOUT_MS";
// Tuning: the request budget of the whole session.
inline constexpr char kEnvZolvexAgentTotalRequestBudget[] = "ZOLVEX_AGENT_TOTAL_REQUEST_BUDGET";
// Tuning: the most model requests in one turn.
inline constexpr char kEnvZolvexAgentMaxRequestsPerTurn[] = "ZOLVEX_AGENT_MAX_REQUESTS_PER_TURN";
// Tuning: the most tool steps in one turn.
inline constexpr char kEnvZolvexAgentMaxToolStepsPerTurn[] = "ZOLVEX_AGENT_MAX_TOOL_STEPS_PER_TURN";

// Read only by test builds and test programs.
// The named fault a test build injects.
inline constexpr char kEnvZolvexFailPoint[] = "ZOLVEX_FAIL_POINT";
// An extra certificate authority outbound calls trust in a test build.
inline constexpr char kEnvZolvexTestCAFile[] = "ZOLVEX_TEST_CA_FILE";
// A test build's update feed on 127.0.0.1, honoured only together with
// ZOLVEX_TEST_CA_FILE.
inline constexpr char kEnvZolvexTestUpdateFeed[] = "ZOLVEX_TEST_UPDATE_FEED";
// A test build's port on 127.0.0.1 that answers for GitHub's API and
// archive hosts, honoured only together with ZOLVEX_TEST_CA_FILE.
inline constexpr char kEnvZolvexTestGitHubPort[] = "ZOLVEX_TEST_GITHUB_PORT";
// The page a test build's desktop window opens.
inline constexpr char kEnvZolvexTestWindowPage[] = "ZOLVEX_TEST_WINDOW_PAGE";
// A file of script a test build's desktop window runs in its page once
// the page has loaded, to use the page as a user would.
inline constexpr char kEnvZolvexTestWindowScript[] = "ZOLVEX_TEST_WINDOW_SCRIPT";

// The system's and other programs' variables.
// The user's home folder.
inline constexpr char kEnvHome[] = "HOME";
// The search path for programs.
inline constexpr char kEnvPath[] = "PATH";
// The folder for temporary files.
inline constexpr char kEnvTmpDir[] = "TMPDIR";
// The folder for temporary files, the other spelling.
inline constexpr char kEnvTemp[] = "TEMP";
// The folder for temporary files, a third spelling.
inline constexpr char kEnvTmp[] = "TMP";
// The user's login name.
inline constexpr char kEnvUser[] = "USER";
// The locale.
inline constexpr char kEnvLang[] = "LANG";
// The preferred message languages.
inline constexpr char kEnvLanguage[] = "LANGUAGE";
// The locale, overriding every category.
inline constexpr char kEnvLCAll[] = "LC_ALL";
// The locale of messages.
inline constexpr char kEnvLCMessages[] = "LC_MESSAGES";
// The time zone.
inline constexpr char kEnvTZ[] = "TZ";
// The user's data folder.
inline constexpr char kEnvXDGDataHome[] = "XDG_DATA_HOME";
// The user's cache folder.
inline constexpr char kEnvXDGCacheHome[] = "XDG_CACHE_HOME";
// The user's runtime folder (sockets).
inline constexpr char kEnvXDGRuntimeDir[] = "XDG_RUNTIME_DIR";
// The proxy for HTTP.
inline constexpr char kEnvHTTPProxy[] = "HTTP_PROXY";
// The proxy for HTTP, lower case.
inline constexpr char kEnvHTTPProxyLower[] = "http_proxy";
// The proxy for HTTPS.
inline constexpr char kEnvHTTPSProxy[] = "HTTPS_PROXY";
// The proxy for HTTPS, lower case.
inline constexpr char kEnvHTTPSProxyLower[] = "https_proxy";
// Hosts reached without a proxy.
inline constexpr char kEnvNoProxy[] = "NO_PROXY";
// Hosts reached without a proxy, lower case.
inline constexpr char kEnvNoProxyLower[] = "no_proxy";
// The proxy for every scheme.
inline constexpr char kEnvAllProxy[] = "ALL_PROXY";
// Set when running as a CGI program, where HTTP_PROXY cannot be trusted.
inline constexpr char kEnvRequestMethod[] = "REQUEST_METHOD";
// Makes Node.js honour the proxy variables.
inline constexpr char kEnvNodeUseEnvProxy[] = "NODE_USE_ENV_PROXY";
// Codex's configuration folder.
inline constexpr char kEnvCodexHome[] = "CODEX_HOME";
// Claude Code's configuration folder.
inline constexpr char kEnvClaudeConfigDir[] = "CLAUDE_CONFIG_DIR";
// "1" turns WebKit's sandbox off, which it refuses to start under root without.
inline constexpr char kEnvWebKitDisableSandbox[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

}  // namespace zolvex
