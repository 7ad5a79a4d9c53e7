/* The floor for `bm whoami`: the same five HTTP requests, byte for byte, on one libcurl easy handle
 * (so one connection), each answer read in full, and nothing else: no JSON parsing, no credential
 * store, no output formatting. A bm run cannot be faster than this on the same machine and service.
 *
 * Reads BM_MCP_ENDPOINT and BM_MCP_ACCESS_TOKEN like bm does; writes the tools/call answer to
 * stdout. Build: cc -O2 -o floor floor.c -lcurl
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Must match the client's version in the requests bm sends (see bench/README.md on re-capturing).
 */
#define CLIENT_INFO "{\"name\":\"bm\",\"version\":\"v0.1.2\"}"
/* DISCOVER_VERSION appears both in the discovery body's _meta and in its Mcp-Protocol-Version
   header; SESSION_VERSION plays the same part for the initialize body and the in-session headers,
   so each pair stays consistent within one request. */
#define DISCOVER_VERSION "2026-07-28"
#define SESSION_VERSION "2025-11-25"

/* The JSON-RPC ids run 1, 2, 3 over discover, initialize and tools/call; kInitialized has no id
   because it is a notification, which is why its answer is accepted as 202 as well as 200. */
static const char kDiscover[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"server/discover\",\"params\":{\"_meta\":{"
    "\"io.modelcontextprotocol/protocolVersion\":\"" DISCOVER_VERSION
    "\","
    "\"io.modelcontextprotocol/clientInfo\":" CLIENT_INFO
    ","
    "\"io.modelcontextprotocol/clientCapabilities\":{\"roots\":{\"listChanged\":true}}}}}";
static const char kInitialize[] =
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"" SESSION_VERSION
    "\",\"capabilities\":{\"roots\":{\"listChanged\":true}},\"clientInfo\":" CLIENT_INFO "}}";
static const char kInitialized[] =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}";
static const char kToolCall[] =
    "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/"
    "call\",\"params\":{\"name\":\"whoami\",\"arguments\":{}}}";

/* A growable byte buffer: size counts the bytes received, and capacity always leaves one more byte
   for the terminating NUL. */
struct Buffer {
  char* data;
  size_t size;
  size_t capacity;
};

/* One Answer serves every exchange. The body is emptied before each request but the session is
   not, so the id captured from initialize survives later answers that do not repeat the header. */
struct Answer {
  struct Buffer body;
  char session[256];
};

static size_t onBody(char* chunk, size_t one, size_t count, void* user) {
  struct Buffer* buffer = &((struct Answer*)user)->body;
  size_t length = one * count;
  /* Growth starts at 4096 and doubles until the bytes plus the NUL fit. For example, an empty
     buffer receiving 5000 bytes needs 5001, so capacity goes 4096 then 8192. */
  if (buffer->size + length + 1 > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : 4096;
    while (capacity < buffer->size + length + 1) capacity *= 2;
    char* grown = realloc(buffer->data, capacity);
    /* Returning fewer bytes than were delivered makes libcurl abort the transfer with a write
       error, so exchange reports -1. */
    if (grown == NULL) return 0;
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  memcpy(buffer->data + buffer->size, chunk, length);
  buffer->size += length;
  buffer->data[buffer->size] = '\0';
  return length;
}

/* libcurl calls this once per header line, the status line and final blank line included, and
   expects the full length back to continue. */
static size_t onHeader(char* line, size_t one, size_t count, void* user) {
  struct Answer* answer = user;
  size_t length = one * count;
  static const char kName[] = "mcp-session-id:";
  /* HTTP header names are case-insensitive, so the comparison is too; the line must be longer than
     the 15-character name to hold any value. */
  if (length > sizeof kName - 1 && strncasecmp(line, kName, sizeof kName - 1) == 0) {
    const char* value = line + sizeof kName - 1;
    const char* end = line + length;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    while (end > value && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ')) --end;
    size_t size = (size_t)(end - value);
    /* A value of 256 bytes or more does not fit with its NUL and is ignored, leaving session as it
       was. */
    if (size < sizeof answer->session) {
      memcpy(answer->session, value, size);
      answer->session[size] = '\0';
    }
  }
  return length;
}

/* Sends one request on the shared handle; returns the HTTP status, or -1 when the exchange failed.
 */
static long exchange(CURL* easy, const char* method, struct curl_slist* headers, const char* body,
                     struct Answer* answer) {
  /* The buffer from the previous exchange is kept and reused; data is still NULL before the first
     body arrives. */
  answer->body.size = 0;
  if (answer->body.data) answer->body.data[0] = '\0';
  if (body != NULL) {
    /* Clearing any custom method left by an earlier call lets POSTFIELDS choose POST again. */
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, NULL);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(body));
  } else {
    /* Resetting to GET drops the previous POST body; the custom method then renames the bodiless
       request, here to DELETE. */
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    fprintf(stderr, "floor: %s failed: %s\n", method, curl_easy_strerror(code));
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

static struct curl_slist* add(struct curl_slist* list, const char* line) {
  struct curl_slist* grown = curl_slist_append(list, line);
  if (grown == NULL) {
    fputs("floor: out of memory\n", stderr);
    exit(1);
  }
  return grown;
}

int main(void) {
  const char* endpoint = getenv("BM_MCP_ENDPOINT");
  const char* token = getenv("BM_MCP_ACCESS_TOKEN");
  if (endpoint == NULL || token == NULL || *endpoint == '\0' || *token == '\0') {
    fputs("floor: set BM_MCP_ENDPOINT and BM_MCP_ACCESS_TOKEN\n", stderr);
    return 2;
  }
  char authorization[4096];
  /* snprintf returns the length it wanted, so a value at or above the buffer size means
     truncation; after the 22-character prefix, a token of up to 4073 bytes fits. */
  if (snprintf(authorization, sizeof authorization, "Authorization: Bearer %s", token) >=
      (int)sizeof authorization) {
    fputs("floor: token too long\n", stderr);
    return 2;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (easy == NULL) return 1;
  struct Answer answer = {0};
  curl_easy_setopt(easy, CURLOPT_URL, endpoint);
  /* An empty proxy string makes libcurl use no proxy, even if proxy environment variables are set. */
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  /* Redirects are not followed, so every request goes to the one endpoint on the one connection. */
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);

  /* Header order as bm sends them; the trailing "Name:" entries drop libcurl's own defaults. */
  struct curl_slist* discover = NULL;
  discover = add(discover, "Content-Type: application/json");
  discover = add(discover, "Accept: application/json, text/event-stream");
  discover = add(discover, "Mcp-Protocol-Version: " DISCOVER_VERSION);
  discover = add(discover, "Mcp-Method: server/discover");
  discover = add(discover, authorization);
  discover = add(discover, "Expect:");

  struct curl_slist* initialize = NULL;
  initialize = add(initialize, "Content-Type: application/json");
  initialize = add(initialize, "Accept: application/json, text/event-stream");
  initialize = add(initialize, authorization);
  initialize = add(initialize, "Expect:");

  int result = 1;
  struct curl_slist* inSession = NULL;
  struct curl_slist* closing = NULL;

  /* The service answers the probe 400 in its session modes; bm then falls back to initialize. */
  if (exchange(easy, "POST", discover, kDiscover, &answer) < 0) goto done;
  long status = exchange(easy, "POST", initialize, kInitialize, &answer);
  /* A failed exchange also lands here, reported as status -1. */
  if (status != 200 || answer.session[0] == '\0') {
    fprintf(stderr, "floor: initialize answered %ld without a session\n", status);
    goto done;
  }

  char sessionLine[300];
  /* The session is at most 255 bytes, so with the 16-character prefix the line needs at most 272
     bytes and always fits in 300. */
  snprintf(sessionLine, sizeof sessionLine, "Mcp-Session-Id: %s", answer.session);
  inSession = add(inSession, "Content-Type: application/json");
  inSession = add(inSession, "Accept: application/json, text/event-stream");
  inSession = add(inSession, "Mcp-Protocol-Version: " SESSION_VERSION);
  inSession = add(inSession, sessionLine);
  inSession = add(inSession, authorization);
  inSession = add(inSession, "Expect:");

  status = exchange(easy, "POST", inSession, kInitialized, &answer);
  if (status != 202 && status != 200) {
    fprintf(stderr, "floor: notifications/initialized answered %ld\n", status);
    goto done;
  }
  status = exchange(easy, "POST", inSession, kToolCall, &answer);
  if (status != 200) {
    fprintf(stderr, "floor: tools/call answered %ld\n", status);
    goto done;
  }
  if (answer.body.size > 0) fwrite(answer.body.data, 1, answer.body.size, stdout);
  fputc('\n', stdout);

  /* The closing request has no body, so it sends no Content-Type. */
  closing = add(closing, sessionLine);
  closing = add(closing, "Mcp-Protocol-Version: " SESSION_VERSION);
  closing = add(closing, authorization);
  closing = add(closing, "Accept:");
  status = exchange(easy, "DELETE", closing, NULL, &answer);
  /* Any 2xx status counts as a closed session. */
  if (status < 200 || status >= 300) {
    fprintf(stderr, "floor: DELETE answered %ld\n", status);
    goto done;
  }
  result = 0;

/* Lists never built are still NULL, which curl_slist_free_all accepts, as free does for a body
   that never arrived. */
done:
  curl_slist_free_all(discover);
  curl_slist_free_all(initialize);
  curl_slist_free_all(inSession);
  curl_slist_free_all(closing);
  free(answer.body.data);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return result;
}
