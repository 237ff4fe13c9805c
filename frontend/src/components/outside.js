// Closes a menu on any click outside its element.
import { onBeforeUnmount, onMounted } from 'vue';

export function useOutsideClose(elRef, openRef) {
  const onDown = (e) => {
    if (openRef.value && elRef.value && !elRef.value.contains(e.target)) openRef.value = false;
  };
  onMounted(() => document.addEventListener('mousedown', onDown, true));
  onBeforeUnmount(() => document.removeEventListener('mousedown', onDown, true));
}
