"""The scripted flight of the simulated flight controller: a scenario for
tests/peers/serial_peer.js in which the aircraft circles its home point,
climbing and descending, banking into the turn, while its battery drains.

Five times a second it sends ATTITUDE and GLOBAL_POSITION_INT, once a second
HEARTBEAT and SYS_STATUS (battery voltage, current and remaining charge).
"""
import math

RATE_HZ = 5
HOME_LAT, HOME_LON = 47.3977419, 8.5455938  # degrees
RADIUS_M = 120.0
LAP_S = 90.0
BATTERY_FULL_MV, BATTERY_EMPTY_MV = 16800, 13200
ENDURANCE_S = 1800.0


def state_at(t):
    """Position, attitude and battery `t` seconds into the flight."""
    angle = 2 * math.pi * t / LAP_S
    north, east = RADIUS_M * math.cos(angle), RADIUS_M * math.sin(angle)
    lat = HOME_LAT + north / 111_320.0
    lon = HOME_LON + east / (111_320.0 * math.cos(math.radians(HOME_LAT)))
    altitude = 60.0 + 20.0 * math.sin(2 * math.pi * t / 240.0)
    speed = 2 * math.pi * RADIUS_M / LAP_S
    used = min(t / ENDURANCE_S, 1.0)
    return {
        "lat": round(lat * 1e7),
        "lon": round(lon * 1e7),
        "alt_mm": round((420.0 + altitude) * 1000),
        "relative_alt_mm": round(altitude * 1000),
        "vx": round(-speed * math.sin(angle) * 100),
        "vy": round(speed * math.cos(angle) * 100),
        "heading_cdeg": round(math.degrees(angle + math.pi / 2) % 360 * 100),
        "roll": 0.35,
        "pitch": 0.05 * math.sin(2 * math.pi * t / 240.0),
        "yaw": (angle + math.pi / 2 + math.pi) % (2 * math.pi) - math.pi,
        "battery_mv": round(BATTERY_FULL_MV - (BATTERY_FULL_MV - BATTERY_EMPTY_MV) * used),
        "current_ca": 1850 + round(150 * math.sin(angle)),
        "remaining": max(0, round(100 * (1 - used))),
    }


def frames_at(t, index):
    s = state_at(t)
    ms = round(t * 1000)
    steps = [
        {"send": {"name": "ATTITUDE", "fields": {
            "time_boot_ms": ms, "roll": s["roll"], "pitch": s["pitch"], "yaw": s["yaw"],
            "rollspeed": 0.0, "pitchspeed": 0.0, "yawspeed": 2 * math.pi / LAP_S}}},
        {"send": {"name": "GLOBAL_POSITION_INT", "fields": {
            "time_boot_ms": ms, "lat": s["lat"], "lon": s["lon"], "alt": s["alt_mm"],
            "relative_alt": s["relative_alt_mm"], "vx": s["vx"], "vy": s["vy"], "vz": 0,
            "hdg": s["heading_cdeg"]}}},
    ]
    if index % RATE_HZ == 0:
        steps += [
            # MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA, armed, GUIDED.
            {"send": {"name": "HEARTBEAT", "fields": {
                "type": 2, "autopilot": 3, "base_mode": 0x81 | 0x08, "custom_mode": 4,
                "system_status": 4, "mavlink_version": 3}}},
            {"send": {"name": "SYS_STATUS", "fields": {
                "voltage_battery": s["battery_mv"], "current_battery": s["current_ca"],
                "battery_remaining": s["remaining"], "load": 230}}},
        ]
    return steps


def scenario(seconds):
    """The serial peer's scenario for a flight of `seconds` (then it
    starts over), answering the commands it receives."""
    count = int(seconds * RATE_HZ)
    steps = []
    for i in range(count):
        steps += frames_at(i / RATE_HZ, i)
        steps.append({"wait_ms": 1000 // RATE_HZ})
    return {"answer_commands": True, "steps": [{"repeat": 1000, "steps": steps}]}
