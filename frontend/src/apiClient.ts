// The one client of the local API, typed by the published description of
// the routes (`apiSchema.ts`, generated from src/app/handler/openapi.yaml
// by `npm run gen:api`). A call names the route as the description does
// ("/tasks/{id}") with its path and query values and its body; what it
// answers is the route's described `data`. Every call goes to a "/api"
// path of the page's own origin: the window's scheme handler adds the
// desktop tokens, the harness bridge adds its own, so the page never holds
// a credential.
import type { components, paths } from "./apiSchema";

export type Schemas = components["schemas"];

export class ApiError extends Error {
  readonly status: number;
  readonly reason: string;
  // What the server said, in whatever words; `message` is what the page shows.
  readonly serverMessage: string;
  // The envelope's code: the status, or the system's own (40901, ...).
  readonly code: number;
  // The envelope's structured details (a refused field's path, ...), or null.
  readonly details: { [key: string]: unknown } | null;
  constructor(
    status: number,
    message: string,
    reason: string,
    serverMessage = message,
    code = status,
    details: { [key: string]: unknown } | null = null,
  ) {
    super(message);
    this.status = status;
    this.reason = reason;
    this.serverMessage = serverMessage;
    this.code = code;
    this.details = details;
  }
}

// The page's words for a failure whose message is not the system's own
// text (a library's or the HTTP layer's English), by the envelope's reason
// and, without one, by the status.
const kReasonTexts: Record<string, string> = {
  not_found: "内容不存在或已被删除",
  invalid_argument: "请求内容有误",
  unauthorized: "本机服务拒绝了这次访问，请重新打开 Zolvex",
  forbidden: "没有权限执行此操作",
  conflict: "内容已被更新，请加载最新版本后重试",
  rate_limited: "操作过于频繁，请稍后重试",
  quota_exceeded: "存储空间已达上限，请先删除不需要的内容",
  timeout: "本机服务响应超时，请稍后重试",
};
const kStatusReasons: Record<number, string> = {
  400: "invalid_argument",
  401: "unauthorized",
  403: "forbidden",
  404: "not_found",
  409: "conflict",
  429: "rate_limited",
  504: "timeout",
};
const kServiceTrouble = "服务暂时不可用，请稍后重试";
export const kNetworkFailure = "无法连接本机服务，请稍后重试";

// The system writes its own messages in Chinese; any other text is not
// meant for the user.
function isOwnText(message: string): boolean {
  return /[\u3400-\u9fff]/.test(message);
}

export function pageMessage(status: number, reason: string, serverMessage: string): string {
  if (isOwnText(serverMessage)) return serverMessage;
  const key = reason || kStatusReasons[status] || "";
  if (kReasonTexts[key]) return kReasonTexts[key];
  if (status >= 500 || status === 0) return kServiceTrouble;
  return kReasonTexts.invalid_argument;
}

type Failure = Schemas["Failure"];

// A refusal as the page shows it, from the answer's status and text: the
// failure envelope, or a bare {"code","reason","msg"}, or no JSON at all.
export function failureOf(status: number, text: string): ApiError {
  let said: Partial<Failure> | null = null;
  try {
    const v: unknown = JSON.parse(text);
    said = typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Partial<Failure>) : null;
  } catch {
    said = null;
  }
  const message = (typeof said?.msg === "string" && said.msg) || text.trim() || `HTTP ${status}`;
  const reason = typeof said?.reason === "string" ? said.reason : "";
  const code = typeof said?.code === "number" ? said.code : status;
  const details = said?.details && typeof said.details === "object" ? said.details : null;
  return new ApiError(status, pageMessage(status, reason, message), reason, message, code, details);
}

type Method = "get" | "post" | "put" | "patch" | "delete";
type Operation<P extends keyof paths, M extends Method> = NonNullable<paths[P][M]>;

// The routes described under a method.
export type RouteOf<M extends Method> = {
  [P in keyof paths]: [NonNullable<paths[P][M]>] extends [never] ? never : P;
}[keyof paths];

type ParamsOf<O> = O extends { parameters: infer X } ? X : never;
type PathValues<O> = NonNullable<ParamsOf<O> extends { path?: infer X } ? X : never>;
type QueryValues<O> = NonNullable<ParamsOf<O> extends { query?: infer X } ? X : never>;
type BodyContent<O> = NonNullable<O extends { requestBody?: infer X } ? X : never> extends { content: infer C } ? C : never;

// What a route answers inside the envelope.
export type Answer<P extends keyof paths, M extends Method> =
  Operation<P, M> extends { responses: { 200: { content: { "application/json": { data: infer D } } } } } ? D : never;

// A JSON body, a form or raw bytes, as the route's description takes.
type BodyValue<C> = C extends { "application/json": infer B }
  ? B
  : C extends { "multipart/form-data": unknown }
    ? FormData
    : Blob;
type BodyOption<O> = [BodyContent<O>] extends [never]
  ? { body?: undefined }
  : O extends { requestBody: unknown }
    ? { body: BodyValue<BodyContent<O>> }
    : { body?: BodyValue<BodyContent<O>> };

type PathOption<O> = [PathValues<O>] extends [never] ? { path?: undefined } : { path: PathValues<O> };
type QueryOption<O> = [QueryValues<O>] extends [never]
  ? { query?: undefined }
  : ParamsOf<O> extends { query: unknown }
    ? { query: QueryValues<O> }
    : { query?: QueryValues<O> };

interface CallOptions {
  signal?: AbortSignal;
  // A key the server answers a repeat of the same write by.
  idempotencyKey?: string;
  // Headers of a caller's own (a stream's Accept and Last-Event-ID, a
  // session token of the routes behind one).
  headers?: Record<string, string>;
}

export type Options<P extends keyof paths, M extends Method> = PathOption<Operation<P, M>> &
  QueryOption<Operation<P, M>> &
  BodyOption<Operation<P, M>> &
  CallOptions;

// Options may be left out only when none is required.
export type Rest<P extends keyof paths, M extends Method> = object extends Options<P, M>
  ? [options?: Options<P, M>]
  : [options: Options<P, M>];

export interface AnyOptions extends CallOptions {
  path?: object;
  query?: object;
  body?: unknown;
}

// The address of a route with its values filled in: path values encoded,
// query values in the order given, absent ones left out.
export function routeUrl(route: string, options: { path?: object; query?: object } = {}): string {
  const values = (options.path ?? {}) as Record<string, unknown>;
  let url =
    "/api" +
    route.replace(/\{(\w+)\}/g, (_, name: string) => {
      const v = values[name];
      if (v === undefined || v === null) throw new Error(`route ${route} needs ${name}`);
      return encodeURIComponent(String(v));
    });
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries((options.query ?? {}) as Record<string, unknown>)) {
    if (v !== undefined && v !== null) q.set(k, String(v));
  }
  const text = q.toString();
  if (text) url += "?" + text;
  return url;
}

function requestInit(method: string, options: AnyOptions): RequestInit {
  const headers: Record<string, string> = { ...options.headers };
  let body: BodyInit | undefined;
  if (options.body instanceof FormData || options.body instanceof Blob) {
    body = options.body;
  } else if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(options.body);
  }
  if (options.idempotencyKey) headers["X-Idempotency-Key"] = options.idempotencyKey;
  return { method: method.toUpperCase(), headers, body, cache: "no-store", signal: options.signal };
}

// The route's raw answer, for what is not an envelope (a stream, a file);
// a failure to reach the server is the page's network refusal.
export async function reach(method: Method, route: string, options: AnyOptions = {}): Promise<Response> {
  try {
    return await fetch(routeUrl(route, options), requestInit(method, options));
  } catch (e) {
    // A request the page gave up on is not a failure to show.
    if (options.signal?.aborted) throw e;
    throw new ApiError(0, kNetworkFailure, "network");
  }
}

// The envelope's data of an answer, or the refusal it carries.
export async function envelopeData(response: Response): Promise<unknown> {
  const text = await response.text();
  let envelope: { code?: unknown; data?: unknown } | null = null;
  try {
    envelope = JSON.parse(text) as { code?: unknown; data?: unknown };
  } catch {
    envelope = null;
  }
  if (!response.ok || !envelope || envelope.code !== 0) throw failureOf(response.status, text);
  return envelope.data;
}

async function call(method: Method, route: string, options: AnyOptions = {}): Promise<unknown> {
  return envelopeData(await reach(method, route, options));
}

function caller<M extends Method>(method: M) {
  return <P extends RouteOf<M>>(route: P, ...[options]: Rest<P, M>): Promise<Answer<P, M>> =>
    call(method, route as string, options as AnyOptions) as Promise<Answer<P, M>>;
}

export const api = {
  get: caller("get"),
  post: caller("post"),
  put: caller("put"),
  patch: caller("patch"),
  delete: caller("delete"),
};

// The address of a file a route serves (an image, a video, a download), for
// an element's `src` or a link; typed like a call.
export function fileUrl<P extends RouteOf<"get">>(route: P, ...[options]: Rest<P, "get">): string {
  return routeUrl(route as string, (options ?? {}) as AnyOptions);
}

// A route's raw answer (a stream, a file), typed like a call; the answer is
// the caller's to read, a refusal included.
export const raw = {
  get: <P extends RouteOf<"get">>(route: P, ...[options]: Rest<P, "get">) =>
    reach("get", route as string, (options ?? {}) as AnyOptions),
  post: <P extends RouteOf<"post">>(route: P, ...[options]: Rest<P, "post">) =>
    reach("post", route as string, (options ?? {}) as AnyOptions),
};
