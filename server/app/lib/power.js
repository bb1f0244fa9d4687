'use strict';
// Keeps the machine awake while the server has long work, through the
// agent's pm_deny and pm_allow. Holds are counted here: the agent is asked
// once on the first hold and once after the last release. An agent that was
// restarted has lost its denial, so it is asked again.

const { CMD, isNotFound } = require('./protocol');

class Power {
  constructor(agent, log) {
    this.agent = agent;
    this.log = log;
    this.count = 0;
    this.available = true;
    agent.on('restart', () => { if (this.count > 0) this.send(CMD.PM_DENY); });
  }

  async send(name) {
    if (!this.available) return false;
    const reply = await this.agent.request(name, undefined, { urgent: true });
    if (isNotFound(reply)) {
      this.available = false;
      this.log.warn('Power management is not available from this agent');
      return false;
    }
    if (reply.err) this.log.warn(`${name}: ${reply.err}`);
    else this.log.info(`${name}: ${reply.res}`);
    return reply.res === true;
  }

  hold(reason) {
    this.count += 1;
    if (this.count === 1) {
      this.log.info(`Keeping the machine awake: ${reason}`);
      this.send(CMD.PM_DENY);
    }
  }

  release() {
    if (this.count === 0) return;
    this.count -= 1;
    if (this.count === 0) {
      this.log.info('Machine may sleep again');
      this.send(CMD.PM_ALLOW);
    }
  }
}

module.exports = { Power };
