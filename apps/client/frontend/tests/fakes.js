// Stand-ins for the browser pieces the page modules use.

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
}

// A clock and timers that move only when the test says so.
export class FakeTime {
  constructor(start = 1_700_000_000_000) {
    this.current = start;
    this.timers = new Map();
    this.nextId = 1;
  }
  now = () => this.current;
  setTimeout = (fn, ms) => {
    const id = this.nextId++;
    this.timers.set(id, { at: this.current + ms, fn });
    return id;
  };
  clearTimeout = (id) => {
    this.timers.delete(id);
  };
  advance(ms) {
    const end = this.current + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (next === null || timer.at < next.at)) {
          nextId = id;
          next = timer;
        }
      }
      if (next === null) break;
      this.timers.delete(nextId);
      this.current = next.at;
      next.fn();
    }
    this.current = end;
  }
}

export class FakeElement {
  constructor() {
    this.attributes = new Map();
    this.style = { values: new Map(), setProperty: (k, v) => this.style.values.set(k, v) };
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.get(name) ?? null;
  }
}

export function fakeDocument() {
  return { documentElement: new FakeElement(), body: new FakeElement() };
}
