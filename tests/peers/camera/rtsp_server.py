#!/usr/bin/python3
"""An IP camera for tests: Debian's GStreamer RTSP server serving a live
H.264 test picture (SMPTE colour bars) with basic authentication. The
bottom of the picture shows the wall clock (UTC) and the stream's running
time to the millisecond, so every frame differs and a frozen picture shows.

    rtsp_server.py [--port 8554] [--path /live] [--user U --password P]
                   [--size 320x240] [--rate 15]

Prints "ready" on standard output once it listens on 127.0.0.1.
"""
import argparse
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


# Small text low in the picture: the bars above stay where viewers look for
# their colours.
OVERLAY = 'valignment=bottom font-desc="Sans Bold 14" shaded-background=true'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", default="8554")
    parser.add_argument("--path", default="/live")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--rate", default="15")
    args = parser.parse_args()
    width, height = args.size.split("x")

    # The clock in the picture in UTC, as the simulation's viewer page shows its own.
    os.environ["TZ"] = "UTC"
    time.tzset()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc pattern=smpte100 is-live=true ! "
        f"video/x-raw,width={width},height={height},framerate={args.rate}/1 ! "
        f"clockoverlay {OVERLAY} halignment=left time-format=\"%H:%M:%S\" ! "
        f"timeoverlay {OVERLAY} halignment=right ! "
        f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.rate} ! "
        "rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(True)

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "camera-user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role_from_structure(Gst.Structure.new_from_string(
            "camera-user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("failed to listen", file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
