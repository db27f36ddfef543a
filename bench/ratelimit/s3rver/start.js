// Starts s3rver for the benchmark: on 127.0.0.1, on a free port, with its objects in the
// given folder and the given buckets made. Writes the port to the port file once it
// listens. Keys: S3RVER / S3RVER (it does not check signatures).
//
//   node --openssl-legacy-provider start.js DIR PORT_FILE BUCKET...
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');

async function main() {
  const [dir, portFile, ...buckets] = process.argv.slice(2);
  if (!dir || !portFile) {
    console.error('usage: start.js DIR PORT_FILE BUCKET...');
    process.exit(2);
  }
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: dir,
    configureBuckets: buckets.map((name) => ({ name, configs: [] })),
  });
  const { port } = await server.run();
  fs.writeFileSync(portFile + '.tmp', String(port));
  fs.renameSync(portFile + '.tmp', portFile);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
