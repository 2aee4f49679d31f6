// The development stack's demo player: demo data, not a secret. Every peer reads it from
// here; VXR_DEMO_EMAIL / VXR_DEMO_PASSWORD (or the peers' --email / --password options)
// change it.
export const DEMO_PLAYER = Object.freeze({
  sub: 'demo-player-1',
  email: process.env.VXR_DEMO_EMAIL || 'demo@vexara.local',
  password: process.env.VXR_DEMO_PASSWORD || 'vexara',
  name: 'Wanderer',
  preferredUsername: 'Wanderer',
  characters: Object.freeze([
    Object.freeze({ name: 'Wanderer', class: 'Ranger', level: 12, realm: 'Ashfall' }),
    Object.freeze({ name: 'Quillon', class: 'Scribe', level: 3, realm: 'Ashfall' }),
  ]),
});

// The one client the provider knows: the launcher, a public native client.
export const LAUNCHER_CLIENT_ID = 'vxr-launcher';
export const LAUNCHER_SCOPE = 'openid profile email offline_access';
