// An encrypting Matrix peer for tandril's integration tests: matrix-js-sdk
// with its Rust cryptography (in-memory store), one device per process,
// driven by JSON lines.
//
// Standard input: one command object per line, {"id": ..., "cmd": "...", ...}.
// Standard output: one object per line, nothing else. A reply carries the
// command's id: {"id": ..., "ok": true, ...result} or {"id": ..., "ok": false,
// "error": "text", "errcode": ..., "status": ...}. Unsolicited reports carry
// "event" instead of "id" (see EVENTS below). Commands run concurrently: a
// long wait does not hold up the commands after it. Log output of the SDK
// goes to standard error. The process ends after "quit" or at the end of
// its input.
//
// The peer trusts nothing and needs no verification: room keys go to every
// device of the room's members, verified or not (the SDK's device-based
// sharing without blacklisting unverified devices), and messages from
// unverified devices are decrypted (no trust requirement on decryption).
//
// Timeouts (timeout_ms) default to 30000. User and device IDs are strings.
//
// COMMANDS
//   login {homeserver, user_id, password, device_id?, isolation?="all", cross_signing?=false}
//       Password login with our own device ID (default: a random one), then
//       the Rust cryptography with an in-memory store, then syncing. Replies
//       once the first sync is through and the device keys are uploaded:
//       {user_id, device_id, ed25519, curve25519}. isolation "only_signed"
//       excludes insecure devices (OnlySignedDevicesIsolationMode: room keys
//       only for devices their owner cross-signed, and messages from any
//       other device fail to decrypt); cross_signing=true then also sets up
//       our own cross-signing identity (as bootstrap_cross_signing does).
//   bootstrap_cross_signing {reset?=false}
//       Makes our user's cross-signing keys (or takes the existing ones),
//       answering the upload's authentication with the login password, and
//       signs our device: {master_key, self_signing_key, user_signing_key}.
//   bootstrap_secret_storage {}
//       New default secret storage with a new random recovery key, holding
//       our cross-signing private keys: {recovery_key, key_id}.
//   unlock_secret_storage {recovery_key}
//       Takes our cross-signing private keys from the default secret storage
//       with that recovery key (the key description's check must pass):
//       {master_key, self_signing_key, user_signing_key, cached: {masterKey,
//       selfSigningKey, userSigningKey}}.
//   cross_sign_device {device_id}
//       Signs another device of our user with our self-signing key: {}.
//   device_status {user_id, device_id}
//       {status: null | {signed_by_owner, cross_signing_verified,
//       local_verified, verified}}, from the cryptography's view (the user is
//       tracked and their keys downloaded first).
//   account_data {type}     our account data of that type, as the server
//                           has it: {content: null | {...}}
//   create_room {encrypted?=true, name?, invite?: [user_id], preset?="private_chat",
//                rotation_period_ms?, rotation_period_msgs?, history_visibility?}
//       Creates a room (encrypted: m.megolm.v1.aes-sha2 with the rotation
//       settings given) and replies once our sync shows us joined and, for
//       an encrypted room, the cryptography knows it: {room_id}.
//   invite {room_id, user_id}                      -> {}
//   join {room_id}        replies once our sync shows us joined: {room_id}
//   leave {room_id}                                -> {}
//   wait_member {room_id, user_id, membership="join"}
//       Waits until our sync shows the user with that membership: {}.
//   send {room_id, body, msgtype?="m.text"} or send {room_id, content}
//       Sends an m.room.message, encrypted when the room is encrypted (it
//       first waits until the cryptography knows the room's encryption
//       state, so nothing goes out in the clear by a race): {event_id,
//       encrypted, session_id}; session_id is the outbound Megolm session
//       that encrypted it (null when sent in the clear).
//   discard_session {room_id}
//       Drops the outbound Megolm session; the next send starts a new one: {}.
//   wait_message {room_id?, sender?, body?, event_id?, failed?=false, encrypted?}
//       The first timeline message (in arrival order) matching every field
//       given; with failed=false one whose content is readable (in the clear
//       or decrypted), with failed=true one whose decryption failed (for
//       now). Replies {message: MESSAGE}.
//   messages {room_id?}                            -> {messages: [MESSAGE]}
//   devices {user_id}
//       What we see of the user's devices. "devices": the cryptography's
//       view (getUserDeviceInfo, once it tracks the user and its key query
//       is through), which holds only devices whose self-signature it
//       accepted. "server": the devices of our own /keys/query, each with
//       our own check of the Ed25519 self-signature. Replies {devices:
//       [{device_id, algorithms, keys, display_name, verified}], server:
//       [{device_id, user_id, algorithms, keys, signatures, signature_valid,
//       signature_error, accepted}]}; accepted: the cryptography holds the
//       device with the same keys.
//   wait_device {user_id, device_id}
//       Waits until the cryptography holds that device of the user (so that
//       our next room key goes to it too): {}.
//   send_to_device {event_type, user_id, device_id, content, encrypt?=false, txn_id?}
//       A to-device event to one device (device_id "*": every device of the
//       user). With encrypt=true the content is Olm-encrypted for the device
//       (the event goes out as m.room.encrypted): {txn_id, event_type}.
//   to_device {since?=0, type?}
//       {received: [TO_DEVICE], processed: [TO_DEVICE]}: "received" as they
//       came in the sync responses (raw: m.room.encrypted for Olm messages),
//       "processed" as the cryptography handed them on (decrypted types such
//       as m.room_key or m.forwarded_room_key, and plaintext events such as
//       m.room_key.withheld, org.matrix.room_key.withheld, m.room_key_request).
//       since: the first index to return; type: the raw or processed type.
//   wait_to_device {type, sender?, since?=0, processed?}
//       The first to-device event from index `since` on with that type among
//       the received (processed=false), the processed (true) or either
//       (unset): {event: TO_DEVICE}.
//   room_keys {}       the processed to-device events that carry room keys or
//                      say they are withheld: {events: [TO_DEVICE]}
//   sessions {room_id?}
//       {outbound: [{room_id, event_id, session_id, sender_key, device_id}],
//        inbound: [{room_id, session_id, sender_key, algorithm,
//                   first_known_index, sender_claimed_ed25519,
//                   forwarding_curve25519_key_chain}],
//        sent_to_device: [{event_type, txn_id, messages, index}]}:
//       the sessions of the messages we sent, the inbound Megolm sessions we
//       hold (exported), and every to-device request we sent.
//   status {}          {user_id, device_id, sync_state, rooms: [room_id]}
//   quit {}            stops the client; replies {} and exits with status 0.
//
// MESSAGE: {room_id, event_id, sender, type, wire_type, encrypted, decrypted,
//   body, content, session_id, sender_key, sender_device_id, claimed_ed25519,
//   failure: null | {code, reason}, failures: [code], origin_server_ts, index}
//   type/content are the decrypted ones (for a failure, the SDK's
//   placeholder), wire_type m.room.encrypted when it came encrypted;
//   session_id/sender_key as on the wire, sender_device_id from the wire
//   content or else the sender's device with that Curve25519 key.
// TO_DEVICE: {index, type, sender, content, sender_key?, algorithm?, keys?}
//
// EVENTS (unsolicited lines)
//   {"event": "message", ...MESSAGE}        a timeline message was seen, or
//                                           its decryption finished or failed
//   {"event": "to_device", ...TO_DEVICE}    a to-device event was received
//   {"event": "processed_to_device", ...TO_DEVICE}
//   {"event": "sync", "state": "..."}       the sync state changed
//   {"event": "ready", "node": "v20..."}    the first line, once the SDK is loaded
//   {"event": "fatal", "error": "..."}      an uncaught error; the peer exits

import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { format } from "node:util";
import * as nodeCrypto from "node:crypto";

// Standard output is the protocol; everything the SDK prints goes to
// standard error.
for (const name of ["log", "info", "debug", "warn", "error", "trace"]) {
  console[name] = (...args) => process.stderr.write(format(...args) + "\n");
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

// The packages live outside the clone (tests/integration/run installs them
// into a cache folder and names it here); beside this file otherwise.
const modulesDir = process.env.TANDRIL_PEER_MODULES ||
  join(dirname(fileURLToPath(import.meta.url)), "node_modules");

async function load(pkg, file) {
  const dir = join(modulesDir, pkg);
  const entry = file ?? JSON.parse(readFileSync(join(dir, "package.json"), "utf8")).main;
  return import(pathToFileURL(join(dir, entry)).href);
}

const sdk = await load("matrix-js-sdk");
const { AllDevicesIsolationMode, OnlySignedDevicesIsolationMode } =
  await load("matrix-js-sdk", "lib/crypto-api/index.js");
const { logger } = await load("matrix-js-sdk", "lib/logger.js");
const { decodeRecoveryKey } = await load("matrix-js-sdk", "lib/crypto-api/recovery-key.js");
// The module instance the SDK itself uses (its "import" + "node" entry).
const RustCrypto = await load("@matrix-org/matrix-sdk-crypto-wasm", "node.mjs");
logger.setLevel(process.env.TANDRIL_PEER_LOG || "warn");

const DEFAULT_TIMEOUT_MS = 30000;
const ROOM_KEY_TYPES = new Set(["m.room_key", "m.forwarded_room_key", "m.room_key.withheld",
  "org.matrix.room_key.withheld"]);

// ---------------------------------------------------------------------------
// State, and waiting on it. Every change calls changed(), which re-runs the
// checks of the pending waits.

let client = null;
let me = null;                 // {user_id, device_id}
let password = null;           // for the authentication of key uploads
const secretStorageKeys = new Map();   // key ID -> private key, ours
let syncState = null;
let keysUploaded = false;
const messages = [];           // MESSAGE records in arrival order
const messageById = new Map();
const received = [];           // raw to-device events from the sync responses
const processed = [];          // to-device events as the cryptography handed them on
const outbound = [];           // our own sends of room messages
const sentToDevice = [];       // our own PUT /sendToDevice requests
const waiters = new Set();

function changed() {
  for (const w of [...waiters]) w();
}

// Resolves with the first non-null, non-undefined value of check() (which
// may be async), re-evaluated after every change; rejects on timeout.
function waitFor(check, timeoutMs, what) {
  const ms = timeoutMs ?? DEFAULT_TIMEOUT_MS;
  return new Promise((resolve, reject) => {
    let running = false, again = false, done = false;
    const finish = (fn, value) => {
      done = true;
      waiters.delete(run);
      clearTimeout(timer);
      fn(value);
    };
    const run = async () => {
      if (done) return;
      if (running) { again = true; return; }
      running = true;
      try {
        do {
          again = false;
          const v = await check();
          if (v !== null && v !== undefined) { finish(resolve, v); return; }
        } while (again && !done);
      } catch (e) {
        finish(reject, e);
      } finally {
        running = false;
      }
    };
    const timer = setTimeout(() => finish(reject, new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    waiters.add(run);
    run();
  });
}

// ---------------------------------------------------------------------------
// HTTP: the SDK's requests pass through here, so that what goes over the wire
// can be reported (raw to-device events, the sessions of our sends, the key
// upload).

function matchPath(path, re) {
  const m = re.exec(path);
  return m ? m.slice(1).map(decodeURIComponent) : null;
}

async function recordingFetch(input, init = {}) {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const method = (init.method || "GET").toUpperCase();
  const path = url.pathname;
  const response = await fetch(input, init);
  try {
    if (method === "GET" && path.endsWith("/sync") && response.ok) {
      const body = await response.clone().json();
      for (const ev of body.to_device?.events ?? []) {
        const rec = toDeviceRecord(ev, received.length);
        received.push(rec);
        emit({ event: "to_device", ...rec });
      }
    } else if (method === "PUT") {
      const send = matchPath(path, /\/rooms\/([^/]+)\/send\/([^/]+)\/([^/]+)$/);
      const toDevice = matchPath(path, /\/sendToDevice\/([^/]+)\/([^/]+)$/);
      if (send && response.ok) {
        const content = JSON.parse(init.body);
        const reply = await response.clone().json();
        outbound.push({ room_id: send[0], event_type: send[1], event_id: reply.event_id,
          session_id: send[1] === "m.room.encrypted" ? content.session_id ?? null : null,
          sender_key: content.sender_key ?? null, device_id: content.device_id ?? null });
      } else if (toDevice) {
        sentToDevice.push({ index: sentToDevice.length, event_type: toDevice[0], txn_id: toDevice[1],
          messages: JSON.parse(init.body).messages, status: response.status });
      }
    } else if (method === "POST" && path.endsWith("/keys/upload") && response.ok) {
      if (JSON.parse(init.body || "{}").device_keys) keysUploaded = true;
    }
  } catch (e) {
    console.error("peer: could not record", method, path, e);
  }
  changed();
  return response;
}

function toDeviceRecord(ev, index) {
  const rec = { index, type: ev.type, sender: ev.sender, content: ev.content ?? {} };
  if (ev.type === "m.room.encrypted") {
    rec.sender_key = ev.content?.sender_key ?? null;
    rec.algorithm = ev.content?.algorithm ?? null;
  }
  if (ev.keys) rec.keys = ev.keys;
  return rec;
}

// ---------------------------------------------------------------------------
// Timeline messages.

function isMessage(event) {
  return event.getWireType() === "m.room.encrypted" || event.getType() === "m.room.message";
}

async function describe(event, index) {
  const wire = event.getWireContent();
  const encrypted = event.isEncrypted();
  const failedNow = encrypted && event.isDecryptionFailure();
  const pending = encrypted && event.isBeingDecrypted();
  const clear = encrypted ? event.getClearContent() : event.getContent();
  const decrypted = encrypted && !failedNow && !pending && clear !== null;
  const senderKey = encrypted ? (event.getSenderKey() ?? wire.sender_key ?? null) : null;
  let senderDevice = wire.device_id ?? null;
  if (!senderDevice && senderKey && client?.getCrypto()) {
    try {
      const map = await client.getCrypto().getUserDeviceInfo([event.getSender()], false);
      for (const d of map.get(event.getSender())?.values() ?? []) {
        if (d.getIdentityKey() === senderKey) senderDevice = d.deviceId;
      }
    } catch (e) {
      console.error("peer: device lookup failed", e);
    }
  }
  const content = clear ?? (encrypted ? null : event.getContent());
  return {
    index,
    room_id: event.getRoomId(),
    event_id: event.getId(),
    sender: event.getSender(),
    type: event.getType(),
    wire_type: event.getWireType(),
    encrypted,
    decrypted,
    body: (decrypted || !encrypted) ? content?.body ?? null : null,
    content: (decrypted || !encrypted) ? content : null,
    session_id: encrypted ? wire.session_id ?? null : null,
    sender_key: senderKey,
    sender_device_id: encrypted ? senderDevice : null,
    claimed_ed25519: encrypted ? (event.getKeysClaimed()?.ed25519 ?? null) : null,
    failure: failedNow ? { code: event.decryptionFailureReason, reason: clear?.body ?? null } : null,
    origin_server_ts: event.getTs(),
  };
}

async function track(event) {
  const id = event.getId();
  // Our own local echoes (not yet sent, temporary IDs) are no messages seen.
  if (!id || id.startsWith("~") || event.status !== null || !isMessage(event)) return;
  let rec = messageById.get(id);
  if (!rec) {
    rec = { index: messages.length, failures: [] };
    messages.push(rec);
    messageById.set(id, rec);
    event.on(sdk.MatrixEventEvent.Decrypted, () => update(event, rec));
  }
  await update(event, rec);
}

async function update(event, rec) {
  const next = await describe(event, rec.index);
  if (next.failure && !rec.failures.includes(next.failure.code)) rec.failures.push(next.failure.code);
  const before = JSON.stringify({ ...rec, failures: undefined });
  Object.assign(rec, next, { failures: rec.failures });
  if (before !== JSON.stringify({ ...rec, failures: undefined })) {
    emit({ event: "message", ...rec });
    changed();
  }
}

function messageMatches(rec, f) {
  if (rec.event_id === undefined) return false;
  for (const key of ["room_id", "sender", "body", "event_id", "encrypted"]) {
    if (f[key] !== undefined && rec[key] !== f[key]) return false;
  }
  const readable = !rec.encrypted || rec.decrypted;
  return f.failed ? rec.failure !== null : readable;
}

// ---------------------------------------------------------------------------
// Device keys and their self-signature, checked here independently of the
// SDK.

function canonicalJson(value) {
  if (value === null || typeof value !== "object") return JSON.stringify(value);
  if (Array.isArray(value)) return "[" + value.map(canonicalJson).join(",") + "]";
  const keys = Object.keys(value).sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  return "{" + keys.map((k) => JSON.stringify(k) + ":" + canonicalJson(value[k])).join(",") + "}";
}

function unpaddedBase64(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*$/.test(text)) throw new Error("not unpadded base64");
  return Buffer.from(text, "base64");
}

// [valid, error text or null] for the device's signature of its own keys.
function checkSelfSignature(userId, deviceId, keys) {
  try {
    const keyId = `ed25519:${deviceId}`;
    const publicKey = unpaddedBase64(keys.keys?.[keyId]);
    const signature = unpaddedBase64(keys.signatures?.[userId]?.[keyId]);
    if (publicKey.length !== 32) return [false, `ed25519 key of ${publicKey.length} bytes`];
    if (signature.length !== 64) return [false, `signature of ${signature.length} bytes`];
    const { signatures, unsigned, ...signed } = keys;
    const key = nodeCrypto.createPublicKey({
      key: { kty: "OKP", crv: "Ed25519", x: publicKey.toString("base64url") }, format: "jwk",
    });
    const ok = nodeCrypto.verify(null, Buffer.from(canonicalJson(signed), "utf8"), key, signature);
    return [ok, ok ? null : "signature does not verify"];
  } catch (e) {
    return [false, String(e.message ?? e)];
  }
}

// Makes the cryptography track the user's devices (as it does for the
// members of encrypted rooms) and waits for the key query that follows, so
// that what it says of the user's devices is its own checked view. The SDK
// has no public call for this: without it getUserDeviceInfo hands out the
// keys of a user it does not track as downloaded, unchecked.
async function trackUser(userId) {
  const crypto = client.getCrypto();
  const tracked = await crypto.olmMachine.trackedUsers();
  if (![...tracked].some((u) => u.toString() === userId)) {
    await crypto.olmMachine.updateTrackedUsers([new RustCrypto.UserId(userId)]);
  }
  await crypto.outgoingRequestsManager.doProcessOutgoingRequests();
}

async function devices(userId) {
  const crypto = client.getCrypto();
  await trackUser(userId);
  const map = await crypto.getUserDeviceInfo([userId], true);
  const known = [...(map.get(userId)?.values() ?? [])].map((d) => ({
    device_id: d.deviceId,
    algorithms: d.algorithms,
    keys: Object.fromEntries(d.keys),
    display_name: d.displayName ?? null,
    verified: d.verified,
  }));
  const reply = await client.http.authedRequest(sdk.Method.Post, "/keys/query", undefined,
    { device_keys: { [userId]: [] } });
  const server = Object.entries(reply.device_keys?.[userId] ?? {}).map(([deviceId, keys]) => {
    const [valid, error] = checkSelfSignature(userId, deviceId, keys);
    const mine = known.find((d) => d.device_id === deviceId);
    return {
      device_id: deviceId,
      user_id: keys.user_id,
      algorithms: keys.algorithms,
      keys: keys.keys,
      signatures: keys.signatures,
      signature_valid: valid,
      signature_error: error,
      accepted: Boolean(mine) && canonicalJson(mine.keys) === canonicalJson(keys.keys ?? {}),
    };
  });
  return { devices: known, server, failures: reply.failures ?? {} };
}

// ---------------------------------------------------------------------------
// Our own cross-signing.

// Answers the user-interactive authentication of a key upload with the
// login password: first without authentication (a first upload may need
// none), then with the password stage in the session the server opened.
async function authWithPassword(makeRequest) {
  try {
    await makeRequest(null);
  } catch (e) {
    const session = e.data?.session;
    if (e.httpStatus !== 401 || !session) throw e;
    await makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: me.user_id },
      password, session });
  }
}

async function bootstrapCrossSigning(reset) {
  const crypto = client.getCrypto();
  await crypto.bootstrapCrossSigning({ setupNewCrossSigning: reset,
    authUploadDeviceSigningKeys: authWithPassword });
  await crypto.outgoingRequestsManager.doProcessOutgoingRequests();
  const id = async (type) => (await crypto.getCrossSigningKeyId(type)) ?? null;
  return { master_key: await id("master"), self_signing_key: await id("self_signing"),
    user_signing_key: await id("user_signing") };
}

// ---------------------------------------------------------------------------
// Commands.

function need(cmd, ...names) {
  for (const n of names) {
    if (cmd[n] === undefined || cmd[n] === null) throw new Error(`missing field "${n}"`);
  }
}

function needClient() {
  if (!client) throw new Error("not logged in");
}

function joinedCheck(roomId) {
  return () => (client.getRoom(roomId)?.getMyMembership() === "join" ? true : null);
}

async function encryptionKnown(roomId, timeoutMs) {
  let state = null;
  try {
    state = await client.getStateEvent(roomId, "m.room.encryption", "");
  } catch (e) {
    if (e.httpStatus !== 404) throw e;
  }
  if (state?.algorithm) {
    await waitFor(async () => (await client.getCrypto().isEncryptionEnabledInRoom(roomId)) ? true : null,
      timeoutMs, `the encryption state of ${roomId}`);
  }
  return Boolean(state?.algorithm);
}

const commands = {
  async login(cmd) {
    need(cmd, "homeserver", "user_id", "password");
    if (client) throw new Error("already logged in");
    const deviceId = cmd.device_id ?? "PEER" + nodeCrypto.randomBytes(5).toString("hex").toUpperCase();
    const bare = sdk.createClient({ baseUrl: cmd.homeserver, fetchFn: recordingFetch });
    const login = await bare.loginRequest({
      type: "m.login.password",
      identifier: { type: "m.id.user", user: cmd.user_id },
      password: cmd.password,
      device_id: deviceId,
      initial_device_display_name: cmd.display_name ?? "tandril test peer",
    });
    client = sdk.createClient({
      baseUrl: cmd.homeserver,
      userId: login.user_id,
      deviceId: login.device_id,
      accessToken: login.access_token,
      fetchFn: recordingFetch,
      timelineSupport: false,
      cryptoCallbacks: {
        getSecretStorageKey: async ({ keys }) => {
          for (const keyId of Object.keys(keys)) {
            if (secretStorageKeys.has(keyId)) return [keyId, secretStorageKeys.get(keyId)];
          }
          return null;
        },
        cacheSecretStorageKey: (keyId, _info, key) => { secretStorageKeys.set(keyId, key); },
      },
    });
    me = { user_id: login.user_id, device_id: login.device_id };
    password = cmd.password;
    await client.initRustCrypto({ useIndexedDB: false });
    const crypto = client.getCrypto();
    // No verification anywhere: keys for every device, and no error for
    // users whose devices are not cross-signed.
    crypto.globalBlacklistUnverifiedDevices = false;
    crypto.setDeviceIsolationMode(cmd.isolation === "only_signed"
      ? new OnlySignedDevicesIsolationMode() : new AllDevicesIsolationMode(false));
    client.on(sdk.ClientEvent.Sync, (state) => {
      if (state !== syncState) emit({ event: "sync", state });
      syncState = state;
      changed();
    });
    client.on(sdk.RoomEvent.Timeline, (event) => { track(event).catch((e) => console.error(e)); });
    client.on(sdk.RoomEvent.MyMembership, () => changed());
    client.on(sdk.RoomStateEvent.Members, () => changed());
    client.on(sdk.ClientEvent.ToDeviceEvent, (event) => {
      const rec = toDeviceRecord({ ...event.getEffectiveEvent(), type: event.getType(),
        content: event.getContent(), sender: event.getSender() }, processed.length);
      processed.push(rec);
      emit({ event: "processed_to_device", ...rec });
      changed();
    });
    await client.startClient({ initialSyncLimit: 50, lazyLoadMembers: false });
    const ms = cmd.timeout_ms ?? 60000;
    await waitFor(() => (syncState === "PREPARED" || syncState === "SYNCING") ? true : null, ms,
      "the first sync");
    await waitFor(() => (keysUploaded ? true : null), ms, "the upload of our device keys");
    if (cmd.cross_signing) await bootstrapCrossSigning(false);
    const own = await crypto.getOwnDeviceKeys();
    return { ...me, ed25519: own.ed25519, curve25519: own.curve25519 };
  },

  async bootstrap_cross_signing(cmd) {
    needClient();
    return bootstrapCrossSigning(Boolean(cmd.reset));
  },

  async bootstrap_secret_storage() {
    needClient();
    const crypto = client.getCrypto();
    const key = await crypto.createRecoveryKeyFromPassphrase();
    await crypto.bootstrapSecretStorage({ createSecretStorageKey: async () => key,
      setupNewSecretStorage: true });
    const keyId = client.getAccountData("m.secret_storage.default_key")?.getContent()?.key ??
      (await client.getAccountDataFromServer("m.secret_storage.default_key"))?.key;
    secretStorageKeys.set(keyId, key.privateKey);
    return { recovery_key: key.encodedPrivateKey, key_id: keyId };
  },

  async unlock_secret_storage(cmd) {
    needClient();
    need(cmd, "recovery_key");
    const crypto = client.getCrypto();
    const keyId = (await client.getAccountDataFromServer("m.secret_storage.default_key"))?.key;
    if (!keyId) throw new Error("no default secret storage key");
    const privateKey = decodeRecoveryKey(cmd.recovery_key);
    const info = await client.getAccountDataFromServer(`m.secret_storage.key.${keyId}`);
    if (!(await client.secretStorage.checkKey(privateKey, info))) {
      throw new Error("the recovery key does not match the key description");
    }
    secretStorageKeys.set(keyId, privateKey);
    // The private keys are imported only against our public identity: right
    // after a login the key query for our own user may still be on its way.
    const own = client.getUserId();
    for (let tries = 0; !(await crypto.userHasCrossSigningKeys(own, true)); tries++) {
      if (tries >= 600) throw new Error("our public cross-signing identity never arrived");
      await crypto.outgoingRequestsManager.doProcessOutgoingRequests();
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const ids = await bootstrapCrossSigning(false);
    const status = await crypto.getCrossSigningStatus();
    return { ...ids, cached: status.privateKeysCachedLocally };
  },

  async cross_sign_device(cmd) {
    needClient();
    need(cmd, "device_id");
    const crypto = client.getCrypto();
    await trackUser(me.user_id);
    await crypto.crossSignDevice(cmd.device_id);
    await crypto.outgoingRequestsManager.doProcessOutgoingRequests();
    return {};
  },

  async device_status(cmd) {
    needClient();
    need(cmd, "user_id", "device_id");
    const crypto = client.getCrypto();
    await trackUser(cmd.user_id);
    const s = await crypto.getDeviceVerificationStatus(cmd.user_id, cmd.device_id);
    return { status: s && { signed_by_owner: s.signedByOwner,
      cross_signing_verified: s.crossSigningVerified, local_verified: s.localVerified,
      verified: s.isVerified() } };
  },

  async account_data(cmd) {
    needClient();
    need(cmd, "type");
    let content = null;
    try {
      content = await client.getAccountDataFromServer(cmd.type);
    } catch (e) {
      if (e.httpStatus !== 404) throw e;
    }
    return { content: content ?? null };
  },

  async create_room(cmd) {
    needClient();
    const encrypted = cmd.encrypted ?? true;
    const body = { preset: cmd.preset ?? "private_chat", invite: cmd.invite ?? [], initial_state: [] };
    if (cmd.name) body.name = cmd.name;
    if (encrypted) {
      const content = { algorithm: "m.megolm.v1.aes-sha2" };
      if (cmd.rotation_period_ms !== undefined) content.rotation_period_ms = cmd.rotation_period_ms;
      if (cmd.rotation_period_msgs !== undefined) content.rotation_period_msgs = cmd.rotation_period_msgs;
      body.initial_state.push({ type: "m.room.encryption", state_key: "", content });
    }
    if (cmd.history_visibility) {
      body.initial_state.push({ type: "m.room.history_visibility", state_key: "",
        content: { history_visibility: cmd.history_visibility } });
    }
    const { room_id: roomId } = await client.createRoom(body);
    await waitFor(joinedCheck(roomId), cmd.timeout_ms, `our join of ${roomId}`);
    if (encrypted) await encryptionKnown(roomId, cmd.timeout_ms);
    return { room_id: roomId };
  },

  async invite(cmd) {
    needClient();
    need(cmd, "room_id", "user_id");
    await client.invite(cmd.room_id, cmd.user_id);
    return {};
  },

  async join(cmd) {
    needClient();
    need(cmd, "room_id");
    const room = await client.joinRoom(cmd.room_id);
    await waitFor(joinedCheck(room.roomId), cmd.timeout_ms, `our join of ${room.roomId}`);
    return { room_id: room.roomId };
  },

  async leave(cmd) {
    needClient();
    need(cmd, "room_id");
    await client.leave(cmd.room_id);
    return {};
  },

  async wait_member(cmd) {
    needClient();
    need(cmd, "room_id", "user_id");
    const want = cmd.membership ?? "join";
    await waitFor(() => (client.getRoom(cmd.room_id)?.getMember(cmd.user_id)?.membership === want ? true : null),
      cmd.timeout_ms, `${cmd.user_id} with membership ${want} in ${cmd.room_id}`);
    return {};
  },

  async send(cmd) {
    needClient();
    need(cmd, "room_id");
    const content = cmd.content ?? { msgtype: cmd.msgtype ?? "m.text", body: cmd.body };
    if (content.body === undefined) throw new Error('missing field "body" or "content"');
    await waitFor(joinedCheck(cmd.room_id), cmd.timeout_ms, `our join of ${cmd.room_id}`);
    const encrypted = await encryptionKnown(cmd.room_id, cmd.timeout_ms);
    const { event_id: eventId } = await client.sendEvent(cmd.room_id, "m.room.message", content);
    const sent = outbound.find((o) => o.event_id === eventId);
    if (encrypted && sent?.event_type !== "m.room.encrypted") {
      throw new Error(`${eventId} went out as ${sent?.event_type} in an encrypted room`);
    }
    return { event_id: eventId, encrypted: sent?.event_type === "m.room.encrypted",
      session_id: sent?.session_id ?? null };
  },

  async discard_session(cmd) {
    needClient();
    need(cmd, "room_id");
    await client.getCrypto().forceDiscardSession(cmd.room_id);
    return {};
  },

  async wait_message(cmd) {
    needClient();
    const rec = await waitFor(() => messages.find((m) => messageMatches(m, cmd)), cmd.timeout_ms,
      `a message matching ${JSON.stringify(cmd)}`);
    return { message: rec };
  },

  async messages(cmd) {
    return { messages: messages.filter((m) => m.event_id !== undefined &&
      (cmd.room_id === undefined || m.room_id === cmd.room_id)) };
  },

  async devices(cmd) {
    needClient();
    need(cmd, "user_id");
    return devices(cmd.user_id);
  },

  async wait_device(cmd) {
    needClient();
    need(cmd, "user_id", "device_id");
    const crypto = client.getCrypto();
    await trackUser(cmd.user_id);
    await waitFor(async () => {
      const map = await crypto.getUserDeviceInfo([cmd.user_id], true);
      return map.get(cmd.user_id)?.has(cmd.device_id) ? true : null;
    }, cmd.timeout_ms, `device ${cmd.device_id} of ${cmd.user_id}`);
    return {};
  },

  async send_to_device(cmd) {
    needClient();
    need(cmd, "event_type", "user_id", "device_id", "content");
    let type = cmd.event_type;
    let content = cmd.content;
    if (cmd.encrypt) {
      if (cmd.device_id === "*") throw new Error("encrypt needs one device ID");
      const crypto = client.getCrypto();
      await trackUser(cmd.user_id);
      const batch = await crypto.encryptToDeviceMessages(type, [{ userId: cmd.user_id, deviceId: cmd.device_id }],
        content);
      if (batch.batch.length !== 1) throw new Error(`no Olm message for ${cmd.user_id} ${cmd.device_id}`);
      type = batch.eventType;
      content = batch.batch[0].payload;
    }
    const txnId = cmd.txn_id ?? client.makeTxnId();
    await client.sendToDevice(type, new Map([[cmd.user_id, new Map([[cmd.device_id, content]])]]), txnId);
    return { txn_id: txnId, event_type: type };
  },

  async to_device(cmd) {
    const since = cmd.since ?? 0;
    const pick = (list) => list.slice(since).filter((e) => cmd.type === undefined || e.type === cmd.type);
    return { received: pick(received), processed: pick(processed) };
  },

  async wait_to_device(cmd) {
    need(cmd, "type");
    const since = cmd.since ?? 0;
    const lists = cmd.processed === undefined ? [received, processed] : [cmd.processed ? processed : received];
    const ev = await waitFor(() => {
      for (const list of lists) {
        const hit = list.slice(since).find((e) => e.type === cmd.type &&
          (cmd.sender === undefined || e.sender === cmd.sender));
        if (hit) return hit;
      }
      return null;
    }, cmd.timeout_ms, `a to-device event ${cmd.type}`);
    return { event: ev };
  },

  async room_keys() {
    return { events: processed.filter((e) => ROOM_KEY_TYPES.has(e.type)) };
  },

  async sessions(cmd) {
    needClient();
    const exported = await client.getCrypto().exportRoomKeys();
    const inbound = exported.map((k) => ({
      room_id: k.room_id,
      session_id: k.session_id,
      sender_key: k.sender_key,
      algorithm: k.algorithm,
      // An exported session key: version byte, then the 32-bit index.
      first_known_index: Buffer.from(k.session_key, "base64").readUInt32BE(1),
      sender_claimed_ed25519: k.sender_claimed_keys?.ed25519 ?? null,
      forwarding_curve25519_key_chain: k.forwarding_curve25519_key_chain ?? [],
    }));
    const inRoom = (x) => cmd.room_id === undefined || x.room_id === cmd.room_id;
    return { outbound: outbound.filter(inRoom), inbound: inbound.filter(inRoom), sent_to_device: sentToDevice };
  },

  async status() {
    return { ...(me ?? {}), sync_state: syncState,
      rooms: client ? client.getRooms().map((r) => r.roomId) : [] };
  },

  async quit() {
    if (client) client.stopClient();
    return {};
  },
};

let inFlight = 0;
let inputClosed = false;

async function handle(line) {
  inFlight += 1;
  try {
    await run(line);
  } finally {
    inFlight -= 1;
    if (inputClosed && inFlight === 0) shutDown();
  }
}

function shutDown() {
  if (client) client.stopClient();
  process.exit(0);
}

async function run(line) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    emit({ id: null, ok: false, error: `not JSON: ${e.message}` });
    return;
  }
  const id = cmd.id ?? null;
  const fn = Object.hasOwn(commands, cmd.cmd) ? commands[cmd.cmd] : null;
  if (!fn) {
    emit({ id, ok: false, error: `unknown command ${JSON.stringify(cmd.cmd)}` });
    return;
  }
  try {
    const result = await fn(cmd);
    emit({ id, ok: true, ...result });
    if (cmd.cmd === "quit") process.exit(0);
  } catch (e) {
    console.error(`peer: ${cmd.cmd} failed:`, e);
    emit({ id, ok: false, error: String(e?.message ?? e), errcode: e?.errcode ?? null,
      status: e?.httpStatus ?? null });
  }
}

process.on("uncaughtException", (e) => {
  console.error("peer: uncaught", e);
  emit({ event: "fatal", error: String(e?.stack ?? e) });
  process.exit(70);
});
process.on("unhandledRejection", (e) => {
  console.error("peer: unhandled rejection", e);
});

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => { if (line.trim()) handle(line); });
input.on("close", () => {
  inputClosed = true;
  if (inFlight === 0) shutDown();
});
emit({ event: "ready", node: process.version });
