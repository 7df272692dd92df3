"""Carries TCP connections between network namespaces through a Unix socket in the file system
(which every namespace sees), for a test's stand-in servers that live in the test's own
namespace.

    nsrelay.py tcp-to-unix PORT PATH    listen on 127.0.0.1:PORT (run inside the namespace)
    nsrelay.py unix-to-tcp PATH PORT    listen on PATH, connect to 127.0.0.1:PORT
"""

import asyncio
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def join(reader, writer, connect):
    try:
        r2, w2 = await connect()
    except OSError:
        writer.close()
        return
    await asyncio.gather(pipe(reader, w2), pipe(r2, writer))


async def main(mode, where, to):
    if mode == "tcp-to-unix":
        server = await asyncio.start_server(
            lambda r, w: join(r, w, lambda: asyncio.open_unix_connection(to)), "127.0.0.1",
            int(where))
    else:
        server = await asyncio.start_unix_server(
            lambda r, w: join(r, w, lambda: asyncio.open_connection("127.0.0.1", int(to))), where)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
