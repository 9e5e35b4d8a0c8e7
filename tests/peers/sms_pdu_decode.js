// Decodes SMS PDUs with node-pdu, an independent codec: reads a JSON list of
// PDU texts on stdin, writes a JSON list of {type, number, smsc, text} (or
// {error}) on stdout.
const { parse, Deliver, Submit } = require('node-pdu');

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
    const out = JSON.parse(input).map((pdu) => {
        try {
            const m = parse(pdu);
            return {
                type: m instanceof Deliver ? 'deliver' : m instanceof Submit ? 'submit' : 'other',
                number: m.address ? m.address.phone : null,
                smsc: m.serviceCenterAddress ? m.serviceCenterAddress.phone : null,
                text: m.data.getText(),
            };
        } catch (e) {
            return { error: String(e) };
        }
    });
    process.stdout.write(JSON.stringify(out));
});
