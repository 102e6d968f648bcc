// What list.mjs and read.mjs share: the connection settings (command-line options, else
// environment variables), the client, and the decoding of a text part fetched by its body
// structure (transfer encoding, charset, HTML to plain text).
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { ImapFlow } from 'imapflow';

// Options common to both programs; each program adds its own.
export function settings(extra = {}) {
    const { values } = parseArgs({
        options: {
            host: { type: 'string', default: process.env.IMAP_HOST || '127.0.0.1' },
            port: { type: 'string', default: process.env.IMAP_PORT || '993' },
            user: { type: 'string', default: process.env.IMAP_USER },
            // The password comes from the environment only, so it never shows in a process list.
            ca: { type: 'string', default: process.env.IMAP_CA_FILE },
            folder: { type: 'string', default: 'INBOX' },
            ...extra
        }
    });
    if (!values.user || !process.env.IMAP_PASSWORD) {
        throw new Error('set --user (or IMAP_USER) and IMAP_PASSWORD');
    }
    return values;
}

export function client(s) {
    return new ImapFlow({
        host: s.host,
        port: Number(s.port),
        secure: true,
        // Trust the given CA (the test servers' own), on top of nothing else.
        tls: s.ca ? { ca: readFileSync(s.ca) } : {},
        auth: { user: s.user, pass: process.env.IMAP_PASSWORD },
        logger: false
    });
}

// The first text/plain leaf of a body structure, else the first text/html one; null if neither.
// A message that is not multipart has its body as part "1".
export function textPart(structure) {
    let html = null;
    const walk = node => {
        if (node.childNodes && node.childNodes.length) {
            for (const child of node.childNodes) {
                const found = walk(child);
                if (found) return found;
            }
            return null;
        }
        if (node.disposition === 'attachment') return null;
        const leaf = { ...node, part: node.part || '1' };
        if (node.type === 'text/plain') return leaf;
        if (node.type === 'text/html' && !html) html = leaf;
        return null;
    };
    return walk(structure) || html;
}

function decodeQuotedPrintable(buf) {
    const s = buf.toString('latin1').replace(/=\r?\n/g, '');
    const out = Buffer.alloc(s.length);
    let n = 0;
    for (let i = 0; i < s.length; i++) {
        if (s[i] === '=' && /^[0-9A-Fa-f]{2}$/.test(s.slice(i + 1, i + 3))) {
            out[n++] = parseInt(s.slice(i + 1, i + 3), 16);
            i += 2;
        } else {
            out[n++] = s.charCodeAt(i) & 0xff;
        }
    }
    return out.subarray(0, n);
}

function decodeBase64(buf) {
    // A partial fetch may cut the last group short: keep whole groups of four only.
    const s = buf.toString('latin1').replace(/[^A-Za-z0-9+/=]/g, '');
    return Buffer.from(s.slice(0, s.length - (s.length % 4)), 'base64');
}

function decodeCharset(bytes, charset) {
    try {
        return new TextDecoder((charset || 'utf-8').toLowerCase(), { fatal: false }).decode(bytes);
    } catch {
        return new TextDecoder('utf-8').decode(bytes);
    }
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

function htmlToText(html) {
    return html
        .replace(/<(head|style|script)\b[\s\S]*?(<\/\1>|$)/gi, ' ')
        .replace(/<br\s*\/?>|<\/p>|<\/div>/gi, '\n')
        .replace(/<[^>]*>?/g, ' ')
        .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e) => {
            if (e[0] === '#') {
                const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
                return Number.isFinite(code) ? String.fromCodePoint(code) : m;
            }
            return ENTITIES[e.toLowerCase()] ?? m;
        });
}

// The text of a part's raw bytes, given its body-structure node.
export function partText(raw, node) {
    if (!raw) return '';
    const encoding = (node.encoding || '7bit').toLowerCase();
    let bytes = raw;
    if (encoding === 'quoted-printable') bytes = decodeQuotedPrintable(raw);
    else if (encoding === 'base64') bytes = decodeBase64(raw);
    let text = decodeCharset(bytes, node.parameters && node.parameters.charset);
    if (node.type === 'text/html') text = htmlToText(text);
    return text;
}

export function oneLine(text) {
    return String(text || '').replace(/\s+/g, ' ').trim();
}

export function sender(envelope) {
    const from = envelope && envelope.from && envelope.from[0];
    if (!from) return '';
    return from.name ? `${from.name} <${from.address || ''}>` : from.address || '';
}

// With PEER_TIMING=1, one line on stderr: how long Node's start-up and the module imports took
// (`started`, from performance.now() as main began) and the whole run so far, in milliseconds.
export function reportTiming(started) {
    if (process.env.PEER_TIMING === '1') {
        process.stderr.write(`timing startup_ms=${started.toFixed(1)} total_ms=${performance.now().toFixed(1)}\n`);
    }
}
