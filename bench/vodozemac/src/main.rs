//! The rows of bench/olm_bench.cpp timed with vodozemac, the Rust Olm and
//! Megolm library, as the comparison peer of bench/olm_ratios.
//!
//! Each row does what the row of the same name does on our side, with the
//! same plaintext sizes; messages go in and out as base64 text, as ours take
//! and give them. Every row is sampled several times; the median time per
//! operation of the samples is printed as JSON, row name to ns/op.
//!
//! Usage: olm-bench-vodozemac [--sample-ms N] [--samples N] [--rows NAME,NAME...]

use std::collections::BTreeMap;
use std::hint::black_box;
use std::time::{Duration, Instant};

use vodozemac::megolm::{
    GroupSession, InboundGroupSession, MegolmMessage, SessionConfig as MegolmConfig,
};
use vodozemac::olm::{Account, Message, OlmMessage, PreKeyMessage, Session, SessionConfig};

const PICKLE_KEY: &[u8] = b"benchmark pickle key";
const ONE_TIME_KEYS: usize = 50;
const BATCH: usize = 512;

fn kib() -> Vec<u8> {
    vec![b'm'; 1024]
}

// A to-device payload of typical size (a room key event).
fn olm_payload() -> Vec<u8> {
    vec![b'p'; 400]
}

struct Options {
    sample: Duration,
    samples: usize,
    rows: Option<Vec<String>>,
}

/// `run(n)` performs `n` operations and returns the time they took, set-up
/// excluded. The count is doubled until one sample lasts long enough; then
/// the median of the samples, per operation.
fn measure(opts: &Options, mut run: impl FnMut(u64) -> Duration) -> f64 {
    let mut n = 1u64;
    loop {
        let t = run(n);
        if t >= opts.sample / 4 || n >= 1 << 30 {
            let scale = opts.sample.as_secs_f64() / t.as_secs_f64().max(1e-9);
            n = ((n as f64) * scale).ceil().max(1.0) as u64;
            break;
        }
        n *= 2;
    }
    let mut per_op: Vec<f64> = (0..opts.samples)
        .map(|_| run(n).as_secs_f64() * 1e9 / n as f64)
        .collect();
    per_op.sort_by(|a, b| a.partial_cmp(b).unwrap());
    per_op[per_op.len() / 2]
}

/// Times `op` alone, `n` times in a row.
fn timed(n: u64, mut op: impl FnMut()) -> Duration {
    let start = Instant::now();
    for _ in 0..n {
        op();
    }
    start.elapsed()
}

/// The message type and base64 body, as a to-device event carries them.
fn to_text(m: &OlmMessage) -> (usize, String) {
    match m {
        OlmMessage::PreKey(p) => (0, p.to_base64()),
        OlmMessage::Normal(n) => (1, n.to_base64()),
    }
}

fn from_text(message_type: usize, body: &str) -> OlmMessage {
    match message_type {
        0 => OlmMessage::PreKey(PreKeyMessage::from_base64(body).unwrap()),
        _ => OlmMessage::Normal(Message::from_base64(body).unwrap()),
    }
}

/// Two sessions that have exchanged one message each way, so both sides send
/// normal messages.
fn olm_pair() -> (Session, Session) {
    let alice = Account::new();
    let mut bob = Account::new();
    bob.generate_one_time_keys(1);
    let otk = *bob.one_time_keys().values().next().unwrap();
    let mut a = alice
        .create_outbound_session(SessionConfig::version_1(), bob.curve25519_key(), otk)
        .unwrap();
    let OlmMessage::PreKey(pre) = a.encrypt("hello").unwrap() else {
        panic!("the first message is not a pre-key message")
    };
    let mut b = bob
        .create_inbound_session(SessionConfig::version_1(), alice.curve25519_key(), &pre)
        .unwrap()
        .session;
    let reply = b.encrypt("reply").unwrap();
    a.decrypt(&reply).unwrap();
    (a, b)
}

fn megolm_encrypt(_: &Options, n: u64) -> Duration {
    let mut s = GroupSession::new(MegolmConfig::version_1());
    let plain = kib();
    timed(n, || {
        black_box(s.encrypt(&plain).to_base64());
    })
}

fn megolm_decrypt(_: &Options, n: u64) -> Duration {
    let mut out = GroupSession::new(MegolmConfig::version_1());
    let mut inb = InboundGroupSession::new(&out.session_key(), MegolmConfig::version_1());
    let msg = out.encrypt(kib()).to_base64();
    timed(n, || {
        let m = MegolmMessage::from_base64(&msg).unwrap();
        black_box(inb.decrypt(&m).unwrap());
    })
}

fn olm_encrypt(_: &Options, n: u64) -> Duration {
    let (mut a, _b) = olm_pair();
    let plain = olm_payload();
    timed(n, || {
        black_box(to_text(&a.encrypt(&plain).unwrap()));
    })
}

// Messages are decrypted in order, each once; batches are encrypted with the
// clock stopped.
fn olm_decrypt(_: &Options, n: u64) -> Duration {
    let (mut a, mut b) = olm_pair();
    let plain = olm_payload();
    let mut total = Duration::ZERO;
    let mut left = n;
    while left > 0 {
        let k = left.min(BATCH as u64);
        let batch: Vec<(usize, String)> = (0..k)
            .map(|_| to_text(&a.encrypt(&plain).unwrap()))
            .collect();
        let start = Instant::now();
        for (t, body) in &batch {
            let m = from_text(*t, body);
            black_box(b.decrypt(&m).unwrap());
        }
        total += start.elapsed();
        left -= k;
    }
    total
}

// Outbound session, first pre-key message, inbound session and its
// decryption. The inbound session consumes its one-time key here, so the keys
// are generated beforehand, with the clock stopped, a batch at a time.
fn olm_session_setup(_: &Options, n: u64) -> Duration {
    let alice = Account::new();
    let mut bob = Account::new();
    let plain = olm_payload();
    let mut total = Duration::ZERO;
    let mut left = n;
    while left > 0 {
        let k = left.min(40);
        bob.generate_one_time_keys(k as usize);
        let keys: Vec<_> = bob.one_time_keys().values().copied().collect();
        bob.mark_keys_as_published();
        let start = Instant::now();
        for otk in keys {
            let mut a = alice
                .create_outbound_session(SessionConfig::version_1(), bob.curve25519_key(), otk)
                .unwrap();
            let (t, body) = to_text(&a.encrypt(&plain).unwrap());
            let OlmMessage::PreKey(pre) = from_text(t, &body) else {
                panic!("the first message is not a pre-key message")
            };
            let created = bob
                .create_inbound_session(SessionConfig::version_1(), alice.curve25519_key(), &pre)
                .unwrap();
            black_box(created);
        }
        total += start.elapsed();
        left -= k;
    }
    total
}

fn account_create(_: &Options, n: u64) -> Duration {
    timed(n, || {
        let mut a = Account::new();
        a.generate_one_time_keys(ONE_TIME_KEYS);
        black_box(&a);
    })
}

fn account_with_keys() -> Account {
    let mut a = Account::new();
    a.generate_one_time_keys(ONE_TIME_KEYS);
    a
}

// Ours writes and reads libolm's account pickle; so does this row.
fn account_pickle(_: &Options, n: u64) -> Duration {
    let a = account_with_keys();
    timed(n, || {
        black_box(a.to_libolm_pickle(PICKLE_KEY).unwrap());
    })
}

fn account_unpickle(_: &Options, n: u64) -> Duration {
    let p = account_with_keys().to_libolm_pickle(PICKLE_KEY).unwrap();
    timed(n, || {
        black_box(Account::from_libolm_pickle(&p, PICKLE_KEY).unwrap());
    })
}

type Row = fn(&Options, u64) -> Duration;

const ROWS: &[(&str, Row)] = &[
    ("MegolmEncrypt1KiB", megolm_encrypt),
    ("MegolmDecrypt1KiB", megolm_decrypt),
    ("OlmEncrypt", olm_encrypt),
    ("OlmDecrypt", olm_decrypt),
    ("OlmSessionSetup", olm_session_setup),
    ("AccountCreate50", account_create),
    ("AccountPickle", account_pickle),
    ("AccountUnpickle", account_unpickle),
];

fn main() {
    let mut opts = Options {
        sample: Duration::from_millis(200),
        samples: 5,
        rows: None,
    };
    let mut args = std::env::args().skip(1);
    while let Some(a) = args.next() {
        let mut value = || args.next().unwrap_or_else(|| panic!("{a} needs a value"));
        match a.as_str() {
            "--sample-ms" => opts.sample = Duration::from_millis(value().parse().unwrap()),
            "--samples" => opts.samples = value().parse::<usize>().unwrap().max(1),
            "--rows" => opts.rows = Some(value().split(',').map(str::to_owned).collect()),
            _ => panic!("unknown argument {a}"),
        }
    }
    let mut out = BTreeMap::new();
    for (name, row) in ROWS {
        if opts
            .rows
            .as_ref()
            .is_some_and(|r| !r.iter().any(|n| n == name))
        {
            continue;
        }
        let ns = measure(&opts, |n| row(&opts, n));
        out.insert(*name, ns);
    }
    let body: Vec<String> = out
        .iter()
        .map(|(k, v)| format!("  \"{k}\": {v:.1}"))
        .collect();
    println!("{{\n{}\n}}", body.join(",\n"));
}
