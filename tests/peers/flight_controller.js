// The simulated autopilot's side of the MAVLink link, over flight_model.js:
// it sends its telemetry at an autopilot's usual rates and acts on what it
// receives (RC overrides, arm and disarm, mode changes, message requests).
//
// Rates: ATTITUDE 10 Hz; GLOBAL_POSITION_INT, GPS_RAW_INT and VFR_HUD 5 Hz;
// HEARTBEAT and SYS_STATUS 1 Hz.
'use strict';

const { FlightModel } = require('./flight_model');

const TICK_MS = 100;
const STEP_S = 0.02;

const COMMAND = { SET_MODE: 176, ARM_DISARM: 400, REQUEST_MESSAGE: 512 };
const RESULT = { ACCEPTED: 0, DENIED: 2, UNSUPPORTED: 3 };
const MSG = { HEARTBEAT: 0, SYS_STATUS: 1, GPS_RAW_INT: 24, ATTITUDE: 30, GLOBAL_POSITION_INT: 33, SET_MODE: 11,
  RC_CHANNELS_OVERRIDE: 70, VFR_HUD: 74, COMMAND_LONG: 76 };

// Gyro, accelerometer, compass, barometer, GPS, rate, attitude, yaw, altitude
// and position control, motor outputs, RC receiver, AHRS, battery.
const SENSORS = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 |
  0x200000 | 0x2000000;
const MOTOR_OUTPUTS = 0x8000;

class FlightController {
  // `send(spec)` writes one message (mavlink_dialect.pack's spec); `log`
  // writes a record to the peer's log.
  constructor(settings, send, log) {
    this.model = new FlightModel(settings);
    this.send = send;
    this.log = log;
    this.ticks = 0;
    if (settings.ahead_s) this.flyAhead(settings.ahead_s);
  }

  // Flies `seconds` at once, logging the state once a simulated second and
  // "flown" at the end, so that a long flight can be looked at without
  // waiting for it.
  flyAhead(seconds) {
    const perSecond = Math.round(1 / STEP_S);
    for (let i = 1; i <= seconds * perSecond; i++) {
      this.model.step(STEP_S);
      if (i % perSecond === 0) {
        const { time_boot_ms, lat, lon, relative_alt_mm, battery_mv, remaining, armed } = this.model.snapshot();
        this.log({ event: 'state', state: { time_boot_ms, lat, lon, relative_alt_mm, battery_mv, remaining, armed } });
      }
    }
    this.log({ event: 'flown', seconds });
  }

  start() {
    const begun = process.hrtime.bigint();
    const origin = this.model.t;
    setInterval(() => {
      const now = origin + Number(process.hrtime.bigint() - begun) / 1e9;
      while (this.model.t + STEP_S / 2 < now) this.model.step(STEP_S);
      this.sendDue(this.ticks++);
    }, TICK_MS);
  }

  sendDue(tick) {
    const s = this.model.snapshot();
    this.sendMessage(MSG.ATTITUDE, s);
    if (tick % 2 === 0) [MSG.GLOBAL_POSITION_INT, MSG.GPS_RAW_INT, MSG.VFR_HUD].forEach(id => this.sendMessage(id, s));
    if (tick % 10 === 0) [MSG.HEARTBEAT, MSG.SYS_STATUS].forEach(id => this.sendMessage(id, s));
  }

  // False for a message it does not send.
  sendMessage(id, s) {
    const fields = this.fields(id, s);
    if (!fields) return false;
    this.send({ name: Object.keys(MSG).find(name => MSG[name] === id), fields });
    return true;
  }

  fields(id, s) {
    switch (id) {
      case MSG.HEARTBEAT:
        // MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA; custom mode,
        // stabilised, guided, and the safety flag while armed.
        return {
          type: 2, autopilot: 3, base_mode: 0x01 | 0x10 | 0x08 | (s.armed ? 0x80 : 0), custom_mode: s.mode,
          system_status: s.armed ? 4 : 3, mavlink_version: 3,
        };
      case MSG.SYS_STATUS:
        return {
          onboard_control_sensors_present: SENSORS,
          onboard_control_sensors_enabled: s.armed ? SENSORS : SENSORS & ~MOTOR_OUTPUTS,
          onboard_control_sensors_health: SENSORS,
          load: 230, voltage_battery: s.battery_mv, current_battery: s.current_ca, battery_remaining: s.remaining,
        };
      case MSG.ATTITUDE:
        return {
          time_boot_ms: s.time_boot_ms, roll: s.roll, pitch: s.pitch, yaw: s.yaw,
          rollspeed: s.rollspeed, pitchspeed: s.pitchspeed, yawspeed: s.yawspeed,
        };
      case MSG.GLOBAL_POSITION_INT:
        return {
          time_boot_ms: s.time_boot_ms, lat: s.lat, lon: s.lon, alt: s.alt_mm, relative_alt: s.relative_alt_mm,
          vx: s.vx, vy: s.vy, vz: s.vz, hdg: Math.round(s.heading_deg * 100) % 36000,
        };
      case MSG.GPS_RAW_INT:
        // A 3D fix from 14 satellites, HDOP 0.7.
        return {
          time_usec: BigInt(s.time_boot_ms) * 1000n, fix_type: 3, lat: s.lat, lon: s.lon, alt: s.alt_mm,
          eph: 70, epv: 110, vel: Math.round(s.speed * 100), cog: Math.round(s.heading_deg * 100) % 36000,
          satellites_visible: 14,
        };
      case MSG.VFR_HUD:
        return {
          airspeed: s.speed, groundspeed: s.speed, heading: Math.round(s.heading_deg) % 360,
          throttle: s.throttle, alt: s.alt_msl, climb: s.climb,
        };
      default:
        return null;
    }
  }

  // A frame read from the link (a FrameReader record).
  receive(frame) {
    const f = frame.fields;
    if (!f || (f.targetSystem !== 1 && f.targetSystem !== 0)) return;
    if (frame.msgid === MSG.RC_CHANNELS_OVERRIDE) {
      this.model.setSticks([f.chan1Raw, f.chan2Raw, f.chan3Raw, f.chan4Raw]);
    } else if (frame.msgid === MSG.SET_MODE) {
      this.model.setMode(f.customMode);
    } else if (frame.msgid === MSG.COMMAND_LONG) {
      const result = this.command(f.command, f._param1 ?? f.param1, f._param2 ?? f.param2);
      this.send({
        name: 'COMMAND_ACK',
        fields: { command: f.command, result, target_system: frame.sys, target_component: frame.comp },
      });
    }
  }

  command(command, param1, param2) {
    const s = this.model.snapshot();
    switch (command) {
      case COMMAND.ARM_DISARM:
        this.model.setArmed(param1 === 1);
        return RESULT.ACCEPTED;
      case COMMAND.SET_MODE:
        return this.model.setMode(param2) ? RESULT.ACCEPTED : RESULT.DENIED;
      case COMMAND.REQUEST_MESSAGE:
        return this.sendMessage(param1, s) ? RESULT.ACCEPTED : RESULT.DENIED;
      default:
        return RESULT.UNSUPPORTED;
    }
  }
}

module.exports = { FlightController };
