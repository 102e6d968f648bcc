// Reads one whole message as a reader would with imapflow: connect over TLS, log in, open its
// folder read-only, fetch its envelope and body structure, then its whole text part (the first
// text/plain part, else text/html) in one UID FETCH of BODY.PEEK[<part>], decode it, log out.
// Prints the sender, recipients, date and subject, a blank line, and the text.
//
//   IMAP_PASSWORD=... node read.mjs --host 127.0.0.1 --port 993 --user U --ca ca.pem
//       --id <uid>@<folder>   (or --folder F --uid N)
import { client as makeClient, settings, textPart, partText, sender, reportTiming } from './common.mjs';

async function main() {
    const started = performance.now(); // since the process began: Node's start-up and the imports
    const s = settings({
        id: { type: 'string' },
        uid: { type: 'string' }
    });
    let folder = s.folder;
    let uid = s.uid;
    if (s.id) {
        const at = s.id.indexOf('@');
        if (at <= 0) throw new Error('--id takes <uid>@<folder>');
        uid = s.id.slice(0, at);
        folder = s.id.slice(at + 1);
    }
    if (!/^\d+$/.test(uid || '')) throw new Error('give --id <uid>@<folder> or --uid N');
    const client = makeClient(s);
    await client.connect();
    let head;
    let text = '';
    try {
        await client.mailboxOpen(folder, { readOnly: true });
        head = await client.fetchOne(uid, { uid: true, envelope: true, bodyStructure: true }, { uid: true });
        if (!head) throw new Error(`no message ${uid} in ${folder}`);
        const part = head.bodyStructure ? textPart(head.bodyStructure) : null;
        if (part) {
            const body = await client.fetchOne(uid, { uid: true, bodyParts: [part.part] }, { uid: true });
            const raw = body && body.bodyParts && body.bodyParts.get(part.part);
            text = partText(raw, part);
        }
    } finally {
        await client.logout();
    }
    const e = head.envelope || {};
    const to = (e.to || []).map(a => (a.name ? `${a.name} <${a.address}>` : a.address)).join(', ');
    const date = e.date instanceof Date && !isNaN(e.date) ? e.date.toISOString() : '';
    process.stdout.write(`From: ${sender(e)}\nTo: ${to}\nDate: ${date}\nSubject: ${e.subject || ''}\n\n`);
    process.stdout.write(text);
    if (!text.endsWith('\n')) process.stdout.write('\n');
    reportTiming(started);
}

main().catch(err => {
    console.error(`read failed: ${err.message}`);
    process.exit(1);
});
