// The simulated aircraft's motion: a multirotor that flies a circuit around
// its home point on its own, follows the sticks while they are held, and
// drains its battery by the thrust it uses. Pure state and a time step, no
// input or output: flight_controller.js puts it on a MAVLink link.
//
// Units: metres, seconds, radians; heading and yaw 0 north, positive
// clockwise; climb positive up.
'use strict';

const G = 9.81;

const DEFAULTS = {
  home_lat: 47.3977419, home_lon: 8.5455938, home_alt_m: 420,
  radius_m: 120, lap_s: 90,                          // the circuit
  altitude_m: 60, altitude_swing_m: 20, altitude_period_s: 240,
  capacity_mah: 10000, full_mv: 16800, empty_mv: 13200,
};

// ArduCopter's flight modes (HEARTBEAT custom_mode) that the model knows.
const MODES = { STABILIZE: 0, ALT_HOLD: 2, AUTO: 3, GUIDED: 4, LOITER: 5, RTL: 6, LAND: 9 };

const MAX_BANK = 0.52;         // 30 degrees, for roll and pitch
const MAX_ROLL_RATE = 1.5;     // rad/s the attitude changes at most
const ATTITUDE_TAU = 0.3;      // s to close most of an attitude error
const MAX_YAW_RATE = 0.8;      // rad/s, the yaw stick's full deflection
const MAX_SPEED = 15;          // m/s, pitch stick fully forward
const MAX_ACCEL = 3;           // m/s^2 horizontally
const MAX_CLIMB = 3;           // m/s up or down, the throttle stick's full deflection
const FALL_SPEED = 5;          // m/s down with the motors stopped
const LAND_SPEED = 1;
const DRAG = 0.1;              // 1/s: holding speed costs pitch
const STICK_TIMEOUT = 1.5;     // s without overrides before the sticks count as released
const DEADBAND = 0.05;         // of a stick's half travel
const HOVER_THROTTLE = 45;     // percent

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const wrap = angle => Math.atan2(Math.sin(angle), Math.cos(angle));
// An attitude angle `now` moving towards `target` over `dt`: [new angle, rate].
function approach(now, target, dt) {
  const rate = clamp((target - now) / ATTITUDE_TAU, -MAX_ROLL_RATE, MAX_ROLL_RATE);
  return [now + rate * dt, rate];
}

class FlightModel {
  constructor(settings = {}) {
    this.c = { ...DEFAULTS, ...settings };
    this.cruise = 2 * Math.PI * this.c.radius_m / this.c.lap_s;
    this.t = 0;
    // Airborne on the circuit's north point, flying east (clockwise), as if
    // it had taken off before the link came up.
    this.north = this.c.radius_m;
    this.east = 0;
    this.heading = Math.PI / 2;
    this.alt = this.circuitAltitude(0);
    this.speed = this.cruise;
    this.climb = this.circuitClimb(0);
    this.turnRate = this.cruise / this.c.radius_m;
    this.roll = Math.atan(this.speed * this.turnRate / G);
    this.pitch = -Math.atan(DRAG * this.speed / G);
    this.rollRate = 0;
    this.pitchRate = 0;
    this.throttle = HOVER_THROTTLE;
    this.current = 0;
    this.usedMah = 0;
    this.armed = true;
    this.mode = MODES.GUIDED;
    this.sticks = { roll: 0, pitch: 0, throttle: 0, yaw: 0 };
    this.sticksAt = -Infinity;
  }

  circuitAltitude(t) {
    return this.c.altitude_m + this.c.altitude_swing_m * Math.sin(2 * Math.PI * t / this.c.altitude_period_s);
  }

  circuitClimb(t) {
    const w = 2 * Math.PI / this.c.altitude_period_s;
    return w * this.c.altitude_swing_m * Math.cos(w * t);
  }

  // Channels 1-4 of an RC override (roll, pitch, throttle, yaw; 1000-2000):
  // 0 gives the stick back (centred), UINT16_MAX leaves it as it was.
  setSticks(channels) {
    ['roll', 'pitch', 'throttle', 'yaw'].forEach((name, i) => {
      const raw = channels[i];
      if (raw === 65535 || raw === undefined) return;
      const deflection = raw === 0 ? 0 : clamp((raw - 1500) / 500, -1, 1);
      this.sticks[name] = Math.abs(deflection) < DEADBAND ? 0 : deflection;
    });
    this.sticksAt = this.t;
  }

  // The sticks fly the aircraft while one is off centre and they are fresh.
  sticksHeld() {
    return this.armed && this.t - this.sticksAt <= STICK_TIMEOUT && Object.values(this.sticks).some(d => d !== 0);
  }

  setArmed(armed) {
    this.armed = armed;
  }

  // False for a mode the model does not know.
  setMode(mode) {
    if (!Object.values(MODES).includes(mode)) return false;
    this.mode = mode;
    return true;
  }

  // What the pilot or the autopilot asks for: bank, extra yaw rate, speed, climb.
  demand() {
    if (!this.armed) return { roll: 0, yaw: 0, speed: 0, climb: -FALL_SPEED };
    if (this.sticksHeld()) {
      const s = this.sticks;
      // Stick forward (low values) speeds up, back slows to a hover.
      const speed = s.pitch < 0 ? this.cruise - s.pitch * (MAX_SPEED - this.cruise) : this.cruise * (1 - s.pitch);
      return { roll: s.roll * MAX_BANK, yaw: s.yaw * MAX_YAW_RATE, speed, climb: s.throttle * MAX_CLIMB };
    }
    if (this.mode === MODES.LAND) return { roll: 0, yaw: 0, speed: 0, climb: -LAND_SPEED };
    if (this.mode === MODES.LOITER || this.mode === MODES.ALT_HOLD) return { roll: 0, yaw: 0, speed: 0, climb: 0 };
    return this.circuitDemand();
  }

  // Along the circle, leaning in when outside it and out when inside, so it
  // rejoins the circuit from wherever the sticks left it.
  circuitDemand() {
    const r = Math.hypot(this.north, this.east);
    const bearing = Math.atan2(this.east, this.north);
    const course = bearing + Math.PI / 2 + Math.atan((r - this.c.radius_m) / 30);
    const turn = this.cruise / this.c.radius_m + 0.5 * wrap(course - this.heading);
    const target = this.circuitAltitude(this.t);
    return {
      roll: clamp(Math.atan(this.speed * turn / G), -MAX_BANK, MAX_BANK),
      yaw: 0,
      speed: this.alt > 2 ? this.cruise : 0,
      climb: clamp(this.circuitClimb(this.t) + 0.5 * (target - this.alt), -MAX_CLIMB, MAX_CLIMB),
    };
  }

  step(dt) {
    this.t += dt;
    const want = this.demand();
    const accel = clamp((want.speed - this.speed) / 2, -MAX_ACCEL, MAX_ACCEL);
    [this.roll, this.rollRate] = approach(this.roll, want.roll, dt);
    [this.pitch, this.pitchRate] = approach(this.pitch, -Math.atan((accel + DRAG * this.speed) / G), dt);
    // A banked turn: the turn rate that the bank gives at this speed.
    this.turnRate = clamp(G * Math.tan(this.roll) / Math.max(this.speed, 4) + want.yaw, -1, 1);
    this.heading = wrap(this.heading + this.turnRate * dt);
    this.speed = Math.max(0, this.speed + accel * dt);
    this.climb += clamp((want.climb - this.climb) / 1, -MAX_ACCEL, MAX_ACCEL) * dt;
    this.north += this.speed * Math.cos(this.heading) * dt;
    this.east += this.speed * Math.sin(this.heading) * dt;
    this.alt += this.climb * dt;
    if (this.alt <= 0) {
      this.alt = 0;
      this.climb = Math.max(0, this.climb);
      this.speed = 0;
      if (this.mode === MODES.LAND) this.armed = false;
    }
    this.drain(dt);
  }

  // Thrust for weight, bank, climb and drag; current follows thrust.
  drain(dt) {
    const flying = this.armed && (this.alt > 0 || this.climb > 0);
    if (!this.armed) this.throttle = 0;
    else if (!flying) this.throttle = 5;
    else {
      this.throttle = clamp(HOVER_THROTTLE / (Math.cos(this.roll) * Math.cos(this.pitch)) + 8 * this.climb +
        0.05 * this.speed * this.speed, 10, 100);
    }
    this.current = 0.4 + 0.38 * this.throttle;  // amperes
    this.usedMah = Math.min(this.c.capacity_mah, this.usedMah + this.current * dt / 3.6);
  }

  // Everything the telemetry reports, in MAVLink's units.
  snapshot() {
    const c = this.c;
    const remaining = 1 - this.usedMah / c.capacity_mah;
    const vn = this.speed * Math.cos(this.heading), ve = this.speed * Math.sin(this.heading);
    return {
      time_boot_ms: Math.round(this.t * 1000),
      lat: Math.round((c.home_lat + this.north / 111320) * 1e7),
      lon: Math.round((c.home_lon + this.east / (111320 * Math.cos(c.home_lat * Math.PI / 180))) * 1e7),
      alt_mm: Math.round((c.home_alt_m + this.alt) * 1000),
      relative_alt_mm: Math.round(this.alt * 1000),
      vx: Math.round(vn * 100), vy: Math.round(ve * 100), vz: Math.round(-this.climb * 100),
      heading_deg: ((this.heading * 180 / Math.PI) + 360) % 360,
      roll: this.roll, pitch: this.pitch, yaw: this.heading,
      rollspeed: this.rollRate, pitchspeed: this.pitchRate, yawspeed: this.turnRate,
      speed: this.speed, climb: this.climb, alt_msl: c.home_alt_m + this.alt,
      throttle: Math.round(this.throttle),
      battery_mv: Math.round(c.empty_mv + (c.full_mv - c.empty_mv) * remaining - 10 * this.current),
      current_ca: Math.round(this.current * 100),
      remaining: Math.round(100 * remaining),
      armed: this.armed, mode: this.mode, sticks: this.sticksHeld(),
    };
  }
}

module.exports = { FlightModel, MODES };
