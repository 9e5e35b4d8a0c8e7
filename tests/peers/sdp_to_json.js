// Prints what the npm package sdp-transform makes of an SDP file, as JSON:
// the reference our own SDP parser is compared against.
const fs = require("fs");
const sdpTransform = require("sdp-transform");
process.stdout.write(JSON.stringify(sdpTransform.parse(fs.readFileSync(process.argv[2], "latin1"))));
