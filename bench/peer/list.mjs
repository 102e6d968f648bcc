// Lists the newest messages of a folder with a snippet each, as a Node developer would with
// imapflow: connect over TLS, log in, open the folder read-only, one FETCH of envelope, flags
// and body structure for the newest N, then the snippets in bulk (the first 2048 bytes of each
// message's first text/plain part, else text/html, one UID FETCH per distinct part path), and
// log out. Prints one line per message, newest first: uid | from | subject | date | snippet.
//
//   IMAP_PASSWORD=... node list.mjs --host 127.0.0.1 --port 993 --user U --ca ca.pem [--max 20]
//       [--folder INBOX] [--search]
//
// The newest N are the last N sequence numbers of the folder as opened (sequence order is UID
// order); --search asks the server with UID SEARCH ALL instead, which costs one more command.
import { client as makeClient, settings, textPart, partText, oneLine, sender, reportTiming } from './common.mjs';

const SNIPPET_BYTES = 2048;

async function main() {
    const started = performance.now(); // since the process began: Node's start-up and the imports
    const s = settings({
        max: { type: 'string', default: '20' },
        search: { type: 'boolean', default: false }
    });
    const max = Math.max(1, Number(s.max) || 20);
    const client = makeClient(s);
    await client.connect();
    const rows = [];
    try {
        const mailbox = await client.mailboxOpen(s.folder, { readOnly: true });
        let range;
        let byUid = false;
        if (s.search) {
            const uids = (await client.search({ all: true }, { uid: true })) || [];
            uids.sort((a, b) => a - b);
            range = uids.slice(-max).join(',');
            byUid = true;
        } else if (mailbox.exists > 0) {
            range = `${Math.max(1, mailbox.exists - max + 1)}:*`;
        }
        if (range) {
            const summaries = await client.fetchAll(
                range,
                { uid: true, envelope: true, flags: true, bodyStructure: true },
                { uid: byUid }
            );
            // Which part holds each message's text, and the messages grouped by that part.
            const byPart = new Map();
            for (const m of summaries) {
                const part = m.bodyStructure ? textPart(m.bodyStructure) : null;
                rows.push({ m, part, snippet: '' });
                if (!part) continue;
                if (!byPart.has(part.part)) byPart.set(part.part, []);
                byPart.get(part.part).push(rows[rows.length - 1]);
            }
            for (const [path, group] of byPart) {
                const byUidRow = new Map(group.map(r => [r.m.uid, r]));
                const fetched = await client.fetchAll(
                    group.map(r => r.m.uid).join(','),
                    { uid: true, bodyParts: [{ key: path, start: 0, maxLength: SNIPPET_BYTES }] },
                    { uid: true }
                );
                for (const f of fetched) {
                    const row = byUidRow.get(f.uid);
                    if (!row || !f.bodyParts) continue;
                    const raw = f.bodyParts.get(path) || f.bodyParts.get(path.toLowerCase());
                    row.snippet = oneLine(partText(raw, row.part)).slice(0, 100);
                }
            }
        }
    } finally {
        await client.logout();
    }
    rows.sort((a, b) => b.m.uid - a.m.uid);
    const out = rows.map(({ m, snippet }) => {
        const e = m.envelope || {};
        const date = e.date instanceof Date && !isNaN(e.date) ? e.date.toISOString() : '';
        const unread = m.flags && !m.flags.has('\\Seen') ? ' (unread)' : '';
        return `${m.uid} | ${sender(e)} | ${oneLine(e.subject)}${unread} | ${date} | ${snippet}`;
    });
    process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
    reportTiming(started);
}

main().catch(err => {
    console.error(`list failed: ${err.message}`);
    process.exit(1);
});
